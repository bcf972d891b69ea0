/*
 * Checks the wording that exports show in six languages: fixed labels, templates with "{}"
 * arguments, counted plurals, and the functions that build date ranges, workbook headings, sizes
 * and attachment lines from them. The row lists are generated by including the .def files, so a
 * row added there comes under the completeness checks without an edit here. Exact wording is
 * compared only for the rows and calls written out by hand, and a change of text needs the same
 * change in those literals. Texts are compared through arrays in one fixed language order, with
 * English at index 0 as the yardstick for the other five. The tests share only constants and small
 * builder functions, so they can run alone or in any order.
 */
#include "corvane/export_model/vocabulary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/export_model/language.hpp"
#include "corvane/export_model/report_time.hpp"

namespace corvane::exports {
namespace {

using Texts = std::array<std::string_view, 6>;  // en, pl, fr, es, de, nl

// The slot order comes from kExportLanguages, so that array has to list the languages as en, pl,
// fr, es, de, nl, the order in which the expected tables below are written. Texts has six slots
// while the loop follows kExportLanguages.size(): adding a language means widening Texts too, or
// the loop writes past its end. Texts holds views and owns nothing, so what label() refers to must
// outlive the call.
Texts label_texts(Label row) {
  Texts texts;
  for (std::size_t i = 0; i < kExportLanguages.size(); ++i) texts[i] = label(row, kExportLanguages[i]);
  return texts;
}

// Collects the raw templates with their "{}" still in place, which lets the tests count and
// compare placeholders. The slot order and the size limit are those of label_texts.
Texts template_texts(LabelTemplate row) {
  Texts texts;
  for (std::size_t i = 0; i < kExportLanguages.size(); ++i) texts[i] = template_text(row, kExportLanguages[i]);
  return texts;
}

// Every row by name, for messages that say which row failed.
struct NamedLabel {
  // Points at the literal that #id produces in the list below, so it stays valid for the whole
  // run.
  std::string_view name;
  Label row;
};
struct NamedTemplate {
  std::string_view name;
  LabelTemplate row;
};

// Both macros must be defined before labels.def is included, because the file holds both kinds of
// row; here a template row expands to nothing. A row with the id yes becomes {"yes", Label::yes},
// and its six texts are dropped, since the tests read them back through label(). The include sits
// inside an initializer, so labels.def can hold only such macro calls, comments and directives.
// The #undef lines free the names for the second inclusion.
constexpr NamedLabel kAllLabels[] = {
#define CORVANE_LABEL(id, en, pl, fr, es, de, nl) {#id, Label::id},
#define CORVANE_TEMPLATE(id, en, pl, fr, es, de, nl)
#include "corvane/export_model/labels.def"
#undef CORVANE_TEMPLATE
#undef CORVANE_LABEL
};

// The same file read again with the roles swapped: now the plain rows vanish and the templates
// stay. Keeping the two lists apart gives each row its own enum type and its own rule on
// placeholders.
constexpr NamedTemplate kAllTemplates[] = {
#define CORVANE_LABEL(id, en, pl, fr, es, de, nl)
#define CORVANE_TEMPLATE(id, en, pl, fr, es, de, nl) {#id, LabelTemplate::id},
#include "corvane/export_model/labels.def"
#undef CORVANE_TEMPLATE
#undef CORVANE_LABEL
};

// Counts non-overlapping "{}" pairs, going on two characters after each hit: "{}, {}, and {}"
// gives 3. Only the bare pair counts, so a numbered form such as "{0}" would be taken for plain
// text and show up as a missing argument.
std::size_t placeholder_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++count;
  return count;
}

// The markup tags of a text, in order ("<span class=\"dir-chip in\">", "</span>").
std::vector<std::string_view> html_tags(std::string_view text) {
  // The views point into the text passed in, so the result must not be kept longer than that text.
  std::vector<std::string_view> tags;
  // The search goes on just after the '<', not after the matching '>'. For "<b>x</b>" it finds
  // "<b>" at 0 and "</b>" at 4, and a text without '<' gives an empty list.
  for (std::size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
    const std::size_t close = text.find('>', open);
    // A '<' with no '>' after it is not a tag; no later one can be closed either, so the scan
    // ends.
    if (close == std::string_view::npos) break;
    // The + 1 takes in the '>' itself. Whole tags are kept, attributes included, so a translation
    // with class "dir-chip out" does not match an English "dir-chip in".
    tags.push_back(text.substr(open, close - open + 1));
  }
  return tags;
}

// One language's text of a row: present, with the expected number of arguments, the English
// text's markup and typographic apostrophes.
void expect_translation_complete(std::string_view name, const Texts& texts, std::size_t expected_placeholders,
                                 std::size_t language) {
  const std::string_view text = texts[language];
  // Adds the row name, the language code and the text to each failure reported before this
  // function returns. Without it the checks below would fail with the same source position for
  // every row.
  SCOPED_TRACE(testing::Message() << name << " [" << export_language_code(kExportLanguages[language]) << "] \"" << text
                                  << "\"");
  // Needed on its own: for a plain row without markup an empty text has zero placeholders, no tags
  // and no apostrophe, so it would pass the other three checks.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(placeholder_count(text), expected_placeholders);
  // The vectors compare by content and order, so a tag that is missing, added, altered or moved
  // ahead of another fails. For language 0 the English text is compared with itself.
  EXPECT_EQ(html_tags(text), html_tags(texts[0]));
  // Looks for the straight apostrophe, byte 0x27. The typographic ’ takes three bytes in UTF-8,
  // none of them 0x27, so "d’abord" passes and "d'abord" does not. Attributes in markup must
  // therefore use double quotes.
  EXPECT_EQ(text.find('\''), std::string_view::npos);
}

// The checks are EXPECTs, which do not stop the test, so one run lists every faulty row and
// language.
TEST(LabelTable, EveryRowIsCompleteInEveryLanguage) {
  for (const NamedLabel& named : kAllLabels) {
    const Texts texts = label_texts(named.row);
    for (std::size_t language = 0; language < texts.size(); ++language) {
      // Plain rows hold no placeholders at all.
      expect_translation_complete(named.name, texts, 0, language);
    }
  }
}

TEST(LabelTable, EveryTemplateKeepsItsArgumentsInEveryLanguage) {
  // Where a language's grammar gives a template another number of arguments (see labels.def).
  struct Exception {
    // An entry applies only where both this row and this language match; the other languages of
    // the row still follow the English count.
    LabelTemplate row;
    ExportLanguage language;
    // The full number of "{}" expected in that text, not a difference from English.
    std::size_t placeholders;
  };
  // The English text has three placeholders, "{} messages and {} attachment{} in scope", the last
  // one taking the plural ending. The four languages listed write a fixed form such as "pièce(s)
  // jointe(s)" and so have two. Polish is not listed because its ending changes with the count, as
  // in "załącznik{}", and stays at three.
  const Exception exceptions[] = {
      // Neutral plurals: no suffix argument.
      {LabelTemplate::messages_and_attachments_in_scope, ExportLanguage::Fr, 2},
      {LabelTemplate::messages_and_attachments_in_scope, ExportLanguage::Es, 2},
      {LabelTemplate::messages_and_attachments_in_scope, ExportLanguage::De, 2},
      {LabelTemplate::messages_and_attachments_in_scope, ExportLanguage::Nl, 2},
  };
  for (const NamedTemplate& named : kAllTemplates) {
    const Texts texts = template_texts(named.row);
    // A row whose English text has no "{}" is no template. Without this line the expected count
    // would be 0 for all languages, and such a row would pass unnoticed.
    EXPECT_GT(placeholder_count(texts[0]), 0U) << named.name;
    for (std::size_t language = 0; language < texts.size(); ++language) {
      // Starts again from the English count for each language, so an exception found for one
      // language does not carry over to the next.
      std::size_t expected = placeholder_count(texts[0]);
      for (const Exception& exception : exceptions) {
        if (exception.row == named.row && exception.language == kExportLanguages[language]) {
          expected = exception.placeholders;
        }
      }
      expect_translation_complete(named.name, texts, expected, language);
    }
  }
}

TEST(LabelTable, NoTwoRowsAreTheSameText) {
  // Rows that read alike in every language are one text and belong in one row; twins differ in at
  // least one language.
  std::set<Texts> seen;
  // Texts orders by the contents of its six views, so the set finds equal wording even where it is
  // stored at different addresses. Templates are not compared here.
  for (const NamedLabel& named : kAllLabels) {
    // insert() gives false when all six texts are already there, and the name printed is that of
    // the later row. The service_workbook and service_pdf rows pass because their Dutch texts
    // differ, "Dienst" against "Service", although the other five are the same.
    EXPECT_TRUE(seen.insert(label_texts(named.row)).second) << named.name;
  }
}

// The completeness tests accept any wording with the right shape; this one fixes the words
// themselves for the rows it lists.
TEST(LabelTable, RowsGivenInSixLanguagesAreExact) {
  struct Case {
    Label row;
    Texts texts;
  };
  // Each list must follow the en, pl, fr, es, de, nl order of Texts, since nothing but position
  // ties a string to its language. A list that is one short still compiles, leaves an empty last
  // view and fails the comparison. Twin rows such as total_messages_summary and
  // total_messages_statistics are both listed, so that swapping or merging them shows.
  const Case cases[] = {
      {Label::transcript, {"Transcript", "Transkrypt", "Transcription", "Transcripción", "Transkript", "Transcript"}},
      {Label::attachments, {"Attachments", "Załączniki", "Pièces jointes", "Adjuntos", "Anhänge", "Bijlagen"}},
      {Label::metadata, {"Metadata", "Metadane", "Métadonnées", "Metadatos", "Metadaten", "Metadata"}},
      {Label::yes, {"Yes", "Tak", "Oui", "Sí", "Ja", "Ja"}},
      {Label::no, {"No", "Nie", "Non", "No", "Nein", "Nee"}},
      {Label::incoming, {"Incoming", "Przychodząca", "Entrant", "Entrante", "Eingehend", "Inkomend"}},
      {Label::outgoing, {"Outgoing", "Wychodząca", "Sortant", "Saliente", "Ausgehend", "Uitgaand"}},
      {Label::newest_first,
       {"Newest first", "Najnowsze najpierw", "Le plus récent d’abord", "Más recientes primero", "Neueste zuerst",
        "Nieuwste eerst"}},
      {Label::oldest_first,
       {"Oldest first", "Najstarsze najpierw", "Le plus ancien d’abord", "Más antiguos primero", "Älteste zuerst",
        "Oudste eerst"}},
      {Label::message_number,
       {"Message #", "Nr wiadomości", "N° message", "N.º de mensaje", "Nachricht-Nr.", "Berichtnr."}},
      {Label::full_conversation,
       {"Full conversation", "Cała konwersacja", "Conversation complète", "Conversación completa",
        "Vollständige Konversation", "Volledige conversatie"}},
      {Label::unknown_sender,
       {"Unknown sender", "Nieznany nadawca", "Expéditeur inconnu", "Remitente desconocido", "Unbekannter Absender",
        "Onbekende afzender"}},
      {Label::unavailable_in_backup,
       {"Unavailable in backup", "Niedostępne w kopii", "Indisponible dans la sauvegarde", "No disponible en la copia",
        "In diesem Backup nicht verfügbar", "Niet beschikbaar in de reservekopie"}},
      {Label::metadata_only,
       {"Metadata only", "Tylko metadane", "Métadonnées uniquement", "Solo metadatos", "Nur Metadaten",
        "Alleen metadata"}},
      {Label::service_workbook, {"Service", "Usługa", "Service", "Servicio", "Dienst", "Dienst"}},
      {Label::service_pdf, {"Service", "Usługa", "Service", "Servicio", "Dienst", "Service"}},
      {Label::total_messages_summary,
       {"Total messages", "Liczba wiadomości", "Nombre de messages", "Mensajes totales", "Gesamte Nachrichten",
        "Totaal berichten"}},
      {Label::total_messages_statistics,
       {"Total messages", "Liczba wiadomości", "Nombre total de messages", "Mensajes totales",
        "Gesamtzahl der Nachrichten", "Totaal aantal berichten"}},
      {Label::total_attachments_summary,
       {"Total attachments", "Liczba załączników", "Nombre de pièces jointes", "Adjuntos totales", "Gesamte Anhänge",
        "Totaal bijlagen"}},
      {Label::total_attachments_statistics,
       {"Total attachments", "Liczba załączników", "Nombre total de pièces jointes", "Adjuntos totales",
        "Gesamtzahl der Anhänge", "Totaal aantal bijlagen"}},
      {Label::source_chat_id_workbook,
       {"Source chat ID", "Źródłowe ID czatu", "ID source du chat", "ID de origen del chat", "Quell-Chat-ID",
        "Bronchat-ID"}},
      {Label::source_chat_id_pdf,
       {"Source chat ID", "Źródłowe ID czatu", "ID source du chat", "ID de chat de origen", "Quell-Chat-ID",
        "Bron-chat-ID"}},
      {Label::copying_retained_attachments,
       {"Copying retained attachments", "Kopiowanie zachowanych załączników", "Copie des pièces jointes conservées",
        "Copiando adjuntos conservados", "Aufbewahrte Anhänge werden kopiert", "Bewaarde bijlagen kopiëren"}},
      {Label::writing_xlsx_workbook,
       {"Writing XLSX workbook", "Zapisywanie skoroszytu XLSX", "Écriture du classeur XLSX",
        "Escribiendo el libro XLSX", "XLSX-Arbeitsmappe wird geschrieben", "XLSX-werkmap schrijven"}},
      {Label::pdf_export_ready_for_manual_save,
       {"PDF export ready for manual save", "Eksport PDF gotowy do ręcznego zapisu",
        "Export PDF prêt pour un enregistrement manuel", "Exportación PDF lista para guardar manualmente",
        "PDF-Export für manuelles Speichern bereit", "PDF-export klaar om handmatig op te slaan"}},
      {Label::sender_name,
       {"Sender name", "Nazwa nadawcy", "Nom de l’expéditeur", "Nombre del remitente", "Name des Absenders",
        "Naam van afzender"}},
      {Label::message_index,
       {"Message Index", "Indeks wiadomości", "Index des messages", "Índice de mensajes", "Nachrichtenindex",
        "Berichtenindex"}},
      {Label::conversation_report,
       {"Conversation Report", "Raport konwersacji", "Rapport de conversation", "Informe de conversación",
        "Gesprächsbericht", "Gespreksrapport"}},
      {Label::dir_chip_recv,
       {R"(<span class="dir-chip in">RECV</span>)", R"(<span class="dir-chip in">ODEBR.</span>)",
        R"(<span class="dir-chip in">REÇU</span>)", R"(<span class="dir-chip in">REC.</span>)",
        R"(<span class="dir-chip in">EMPF.</span>)", R"(<span class="dir-chip in">ONTV.</span>)"}},
      {Label::dir_chip_sent,
       {R"(<span class="dir-chip out">SENT</span>)", R"(<span class="dir-chip out">WYS.</span>)",
        R"(<span class="dir-chip out">ENVOYÉ</span>)", R"(<span class="dir-chip out">ENV.</span>)",
        R"(<span class="dir-chip out">GES.</span>)", R"(<span class="dir-chip out">VERZ.</span>)"}},
  };
  // Compares all six languages at once; the English text is printed to identify the row, as Case
  // carries no name.
  for (const Case& c : cases) EXPECT_EQ(label_texts(c.row), c.texts) << c.texts[0];

  struct TemplateCase {
    LabelTemplate row;
    Texts texts;
  };
  // These are the unfilled templates, so the place of "{}" is checked along with the words: it
  // ends "Preparing {} export" one word early and opens "{}-Export wird vorbereitet". Two of them,
  // files_total and list_of_two, would read differently if their arguments were passed in another
  // order, as both take two.
  const TemplateCase templates[] = {
      {LabelTemplate::from, {"From {}", "Od {}", "À partir de {}", "Desde {}", "Ab {}", "Vanaf {}"}},
      {LabelTemplate::through, {"Through {}", "Do {}", "Jusqu’à {}", "Hasta {}", "Bis {}", "Tot en met {}"}},
      {LabelTemplate::preparing_export,
       {"Preparing {} export", "Przygotowywanie eksportu {}", "Préparation de l’export {}",
        "Preparando la exportación {}", "{}-Export wird vorbereitet", "{}-export voorbereiden"}},
      {LabelTemplate::export_ready,
       {"{} export ready", "Eksport {} jest gotowy", "L’export {} est prêt", "La exportación {} está lista",
        "{}-Export ist bereit", "{}-export is gereed"}},
      {LabelTemplate::writing_messages_into_json_file,
       {"Writing {} messages into a structured JSON file.", "Zapisywanie {} wiadomości do uporządkowanego pliku JSON.",
        "Écriture de {} messages dans un fichier JSON structuré.",
        "Escribiendo {} mensajes en un archivo JSON estructurado.",
        "{} Nachrichten werden in eine strukturierte JSON-Datei geschrieben.",
        "{} berichten worden in een gestructureerd JSON-bestand geschreven."}},
      {LabelTemplate::writing_message_rows_into_workbook,
       {"Writing {} message rows into workbook sheets.", "Zapisywanie {} wierszy wiadomości do arkuszy skoroszytu.",
        "Écriture de {} lignes de messages dans les feuilles du classeur.",
        "Escribiendo {} filas de mensajes en las hojas del libro.",
        "{} Nachrichtenzeilen werden in die Arbeitsblätter geschrieben.",
        "{} berichtregels worden in de werkbladen geschreven."}},
      {LabelTemplate::compressing_report_package,
       {"Compressing the {} report package.", "Kompresowanie pakietu raportu {}.",
        "Compression du paquet de rapport {}.", "Comprimiendo el paquete del informe {}.",
        "Das Berichtspaket {} wird komprimiert.", "Het rapportpakket {} wordt gecomprimeerd."}},
      {LabelTemplate::messages_and_attachments_in_scope,
       {"{} messages and {} attachment{} in scope", "W zakresie: {} wiadomości i {} załącznik{}",
        "{} messages et {} pièce(s) jointe(s) dans la portée", "{} mensajes y {} adjunto(s) dentro del alcance",
        "{} Nachrichten und {} Anhang/Anhänge im Umfang", "{} berichten en {} bijlage(n) binnen de scope"}},
      {LabelTemplate::message_number,
       {"Message #{}", "Wiadomość nr {}", "Message n°{}", "Mensaje n.º {}", "Nachricht Nr. {}", "Bericht #{}"}},
      {LabelTemplate::list_of_two, {"{} and {}", "{} i {}", "{} et {}", "{} y {}", "{} und {}", "{} en {}"}},
      {LabelTemplate::list_of_three,
       {"{}, {}, and {}", "{}, {} i {}", "{}, {} et {}", "{}, {} y {}", "{}, {} und {}", "{}, {} en {}"}},
      {LabelTemplate::files_total,
       {"{} · {} in the package", "{} · {} w pakiecie", "{} · {} dans le paquet", "{} · {} en el paquete",
        "{} · {} im Paket", "{} · {} in het pakket"}},
      {LabelTemplate::files_not_packaged_size,
       {"{} declared, not in the package", "{} deklarowane, poza pakietem", "{} déclarés, hors du paquet",
        "{} declarados, fuera del paquete", "{} angegeben, nicht im Paket", "{} opgegeven, niet in het pakket"}},
  };
  for (const TemplateCase& c : templates) EXPECT_EQ(template_texts(c.row), c.texts) << c.texts[0];
}

TEST(FillTemplate, FillsInOrderAndNeverRereadsAnArgument) {
  // Each "{}" takes the next argument from left to right, so the three values land in the order
  // given while the separators come from the template.
  EXPECT_EQ(fill_template(LabelTemplate::list_of_three, ExportLanguage::En, {"a", "b", "c"}), "a, b, and c");
  // A missing argument leaves its place empty; an extra one is ignored.
  EXPECT_EQ(fill_template(LabelTemplate::list_of_two, ExportLanguage::De, {"a"}), "a und ");
  // The template has two places, so "c" has nowhere to go and the result ends after "b".
  EXPECT_EQ(fill_template(LabelTemplate::list_of_two, ExportLanguage::Nl, {"a", "b", "c"}), "a en b");
  // An argument holding "{}" is text, not a further placeholder.
  EXPECT_EQ(fill_template(LabelTemplate::list_of_two, ExportLanguage::Fr, {"{}", "x"}), "{} et x");
  // With an empty argument list the fixed text stays complete, including the space that stood
  // before the placeholder.
  EXPECT_EQ(fill_template(LabelTemplate::from, ExportLanguage::Fr, {}), "À partir de ");
}

// Works like the label lists above, but counted_labels.def needs only one macro. The name is kept
// beside the enum value for the trace message.
constexpr std::pair<std::string_view, CountedLabel> kAllCountedLabels[] = {
#define CORVANE_COUNTED(id, en, pl, fr, es, de, nl) {#id, CountedLabel::id},
#include "corvane/export_model/counted_labels.def"
#undef CORVANE_COUNTED
};

TEST(CountedLabels, EveryLanguageHasAFormForEachOfItsCategoriesAndNoOther) {
  // The categories whole counts fall into, by language (the Unicode CLDR's plural rules).
  const std::array<std::vector<std::string_view>, 6> categories = {{
      {"one", "other"},
      {"one", "few", "many"},
      {"one", "many", "other"},
      {"one", "many", "other"},
      {"one", "other"},
      {"one", "other"},
  }};
  // Reads the raw forms through counted_forms instead of calling counted_text with sample numbers,
  // so a missing category is found even if no sample count would select it.
  for (const auto& [name, row] : kAllCountedLabels) {
    for (std::size_t language = 0; language < kExportLanguages.size(); ++language) {
      const std::string_view forms = counted_forms(row, kExportLanguages[language]);
      SCOPED_TRACE(testing::Message() << name << " [" << export_language_code(kExportLanguages[language]) << "] "
                                      << forms);
      // "category {form}" pairs, each form holding the count once.
      std::vector<std::string_view> found;
      // Marks where the next category name begins: 0 at first, then the position just after the
      // last closing brace.
      std::size_t at = 0;
      // For a text shaped like "one {# x} other {# y}" the first brace is at 4, so the category is
      // cut from 0 to 4 and trimmed to "one". The form closes at 8, at becomes 9, and the next
      // cut, " other ", is trimmed to "other".
      for (std::size_t open = forms.find('{'); open != std::string_view::npos; open = forms.find('{', at)) {
        const std::size_t close = forms.find('}', open);
        // This has to be an ASSERT, which leaves the test at once. If the loop went on with close
        // at npos, close + 1 would wrap to 0 and the scan would start over from the beginning
        // without end.
        ASSERT_NE(close, std::string_view::npos);
        // Takes everything between the previous form and this brace. Only spaces are trimmed
        // below, so a tab or a comma between the pairs would become part of the name and fail the
        // comparison.
        std::string_view category = forms.substr(at, open - at);
        while (!category.empty() && category.front() == ' ') category.remove_prefix(1);
        while (!category.empty() && category.back() == ' ') category.remove_suffix(1);
        found.push_back(category);
        const std::string_view form = forms.substr(open + 1, close - open - 1);
        // The '#' marks where the number goes. With none the count would be missing from the text,
        // and a second one is refused as well.
        EXPECT_EQ(std::count(form.begin(), form.end(), '#'), 1) << form;
        at = close + 1;
      }
      // Compares order as well as content: Polish forms must be given as one, few, many. An extra
      // category fails just as a missing one does.
      EXPECT_EQ(found, categories[language]);
    }
  }
}

TEST(CountedLabels, EachCountTakesItsLanguagesForm) {
  struct Case {
    CountedLabel row;
    ExportLanguage language;
    std::uint64_t count;
    std::string_view expected;
  };
  // The Polish attachment rows cover the edges of the rule: 1 is "one"; 2 and 22 are "few" because
  // they end in 2; 12 and 112 end in 2 as well but fall in the 12 to 14 group and are "many", like
  // 5 and 0. French puts 0 with the singular, "0 pièce jointe", where English and Spanish use the
  // plural. At 2'000'000 French takes its "many" form, which adds "de".
  const Case cases[] = {
      {CountedLabel::messages, ExportLanguage::En, 1, "1 message"},
      {CountedLabel::messages, ExportLanguage::En, 0, "0 messages"},
      {CountedLabel::attachments, ExportLanguage::En, 1, "1 attachment"},
      {CountedLabel::attachments, ExportLanguage::Pl, 1, "1 załącznik"},
      {CountedLabel::attachments, ExportLanguage::Pl, 2, "2 załączniki"},
      {CountedLabel::attachments, ExportLanguage::Pl, 5, "5 załączników"},
      {CountedLabel::attachments, ExportLanguage::Pl, 12, "12 załączników"},
      {CountedLabel::attachments, ExportLanguage::Pl, 22, "22 załączniki"},
      {CountedLabel::attachments, ExportLanguage::Pl, 112, "112 załączników"},
      {CountedLabel::attachments, ExportLanguage::Pl, 0, "0 załączników"},
      {CountedLabel::messages, ExportLanguage::Pl, 1, "1 wiadomość"},
      {CountedLabel::messages, ExportLanguage::Pl, 3, "3 wiadomości"},
      {CountedLabel::attachments, ExportLanguage::Fr, 0, "0 pièce jointe"},
      {CountedLabel::attachments, ExportLanguage::Fr, 2, "2 pièces jointes"},
      {CountedLabel::messages, ExportLanguage::Fr, 2'000'000, "2000000 de messages"},
      {CountedLabel::messages, ExportLanguage::Es, 0, "0 mensajes"},
      {CountedLabel::messages, ExportLanguage::Es, 1, "1 mensaje"},
      {CountedLabel::attachments, ExportLanguage::De, 1, "1 Anhang"},
      {CountedLabel::attachments, ExportLanguage::De, 2, "2 Anhänge"},
      {CountedLabel::messages, ExportLanguage::Nl, 1, "1 bericht"},
      {CountedLabel::messages, ExportLanguage::Nl, 7, "7 berichten"},
      // The inventory's participles agree with "file" where the language inflects them.
      {CountedLabel::packaged_files, ExportLanguage::Pl, 3, "spakowano 3"},
      {CountedLabel::missing_from_backup_files, ExportLanguage::Pl, 3, "3 brakujące w kopii"},
      {CountedLabel::not_kept_files, ExportLanguage::Pl, 5, "5 niezachowanych przy imporcie"},
      {CountedLabel::retained_copy_unavailable_files, ExportLanguage::En, 2, "2 retained copies unavailable"},
      {CountedLabel::retained_copy_unavailable_files, ExportLanguage::Fr, 0, "0 copie conservée indisponible"},
      {CountedLabel::missing_from_backup_files, ExportLanguage::De, 2, "2 fehlen im Backup"},
  };
  for (const Case& c : cases) {
    // The count appears as plain digits without grouping, so two million reads "2000000". Language
    // and count are printed because several cases share a row.
    EXPECT_EQ(counted_text(c.row, c.language, c.count), c.expected)
        << export_language_code(c.language) << " " << c.count;
  }
  // A whole million is where Spanish leaves "other" for "many"; German has no such category and
  // stays with "other". This asks the rule directly, without going through any row's wording.
  EXPECT_EQ(plural_category(ExportLanguage::Es, 1'000'000), PluralCategory::Many);
  EXPECT_EQ(plural_category(ExportLanguage::De, 1'000'000), PluralCategory::Other);
}

TEST(ExportLanguageFromValue, SelectsOnlyExactTwoLetterCodes) {
  struct Case {
    std::string_view value;
    ExportLanguage expected;
  };
  // Blanks around the value and letter case are ignored, and then the whole value must equal a
  // code. So " PL " gives Polish, while "pl-PL" is not cut down to "pl", and "p l" keeps its inner
  // space and matches nothing. Whatever does not match falls back to English, the empty value
  // included.
  const Case cases[] = {
      {" PL ", ExportLanguage::Pl},  {"NL", ExportLanguage::Nl},      {"fr", ExportLanguage::Fr},
      {"Es", ExportLanguage::Es},    {"\tde\n", ExportLanguage::De},  {"pl-PL", ExportLanguage::En},
      {"en-GB", ExportLanguage::En}, {"xx", ExportLanguage::En},      {"", ExportLanguage::En},
      {"en", ExportLanguage::En},    {"english", ExportLanguage::En}, {"p l", ExportLanguage::En},
  };
  for (const Case& c : cases) EXPECT_EQ(export_language_from_value(c.value), c.expected) << '"' << c.value << '"';
  // The round trip ties both directions together: a code handed out by export_language_code must
  // be read back as the same language. For the five languages other than English the fallback
  // would show up as a wrong result.
  for (const ExportLanguage language : kExportLanguages) {
    EXPECT_EQ(export_language_from_value(export_language_code(language)), language);
  }
}

TEST(ProgressLabels, ScopeCountsFollowEachLanguagesPlural) {
  struct Case {
    std::uint64_t attachments;
    // The ending that follows "załącznik" directly, empty for exactly one attachment.
    std::string_view suffix;
  };
  // Polish: 1 has no suffix; a last digit of 2-4 outside 12-14 takes "i"; everything else "ów".
  const Case polish[] = {{1, ""},    {2, "i"},  {3, "i"},  {4, "i"},   {5, "ów"},  {12, "ów"},  {13, "ów"},
                         {14, "ów"}, {22, "i"}, {0, "ów"}, {21, "ów"}, {104, "i"}, {112, "ów"}, {114, "ów"}};
  // The message count stays at 7 so that only the attachment count varies. For 22 the last two
  // digits lie outside 12 to 14 and the last digit is 2, giving "i"; for 112 the last two digits
  // are 12, giving "ów"; 21 ends in 1 but is not 1, so it takes "ów" too.
  for (const Case& c : polish) {
    EXPECT_EQ(scope_counts_detail(ExportLanguage::Pl, 7, c.attachments),
              "W zakresie: 7 wiadomości i " + std::to_string(c.attachments) + " załącznik" + std::string(c.suffix))
        << c.attachments;
  }
  // Of the two nouns only the attachment word has a place for an ending in this template: 1 leaves
  // it bare, while 0 and 2 add the "s".
  EXPECT_EQ(scope_counts_detail(ExportLanguage::En, 1, 1), "1 messages and 1 attachment in scope");
  EXPECT_EQ(scope_counts_detail(ExportLanguage::En, 3, 0), "3 messages and 0 attachments in scope");
  EXPECT_EQ(scope_counts_detail(ExportLanguage::En, 3, 2), "3 messages and 2 attachments in scope");
  // The French and German templates have no third placeholder, so no ending may appear in the
  // result, and the combined form reads the same for 1 and for 5.
  EXPECT_EQ(scope_counts_detail(ExportLanguage::Fr, 1, 1), "1 messages et 1 pièce(s) jointe(s) dans la portée");
  EXPECT_EQ(scope_counts_detail(ExportLanguage::De, 2, 5), "2 Nachrichten und 5 Anhang/Anhänge im Umfang");
}

TEST(ProgressLabels, EachFunctionTakesItsOwnRow) {
  const ExportLanguage en = ExportLanguage::En;
  // The first member owns its text, so strings built during a call outlive the initializer. The
  // explicit std::string(...) is needed where a function returns a view, which does not convert to
  // a string by itself. The English texts listed all differ, so a function that reads another
  // one's row fails here.
  const std::pair<std::string, std::string_view> cases[] = {
      {preparing_export(en, "HTML"), "Preparing HTML export"},
      {std::string(copying_attachments_label(en)), "Copying retained attachments"},
      {std::string(writing_json_export_label(en)), "Writing JSON export"},
      {writing_json_detail(en, 12), "Writing 12 messages into a structured JSON file."},
      {std::string(writing_xlsx_workbook_label(en)), "Writing XLSX workbook"},
      {writing_xlsx_detail(en, 3), "Writing 3 message rows into workbook sheets."},
      {std::string(writing_html_report_label(en)), "Writing HTML report"},
      {std::string(rendering_pdf_report_label(en)), "Rendering PDF report"},
      {std::string(preparing_pdf_detail(en, true)), "Preparing a printer-friendly report and rendering the PDF."},
      {std::string(preparing_pdf_detail(en, false)), "Preparing the report and rendering the PDF."},
      {std::string(opening_macos_print_dialog_label(en)), "Opening macOS print dialog"},
      {std::string(writing_manifest_label(en)), "Writing export manifest"},
      {std::string(writing_manifest_detail(en)), "Finalizing package metadata and integrity hashes."},
      {std::string(packaging_zip_label(en)), "Packaging ZIP archive"},
      {packaging_zip_detail(en, "PDF"), "Compressing the PDF report package."},
      {completed_label(en, "JSON"), "JSON export ready"},
      {std::string(completed_manual_pdf_label(en)), "PDF export ready for manual save"},
      {std::string(label(Label::reading_selected_conversation, en)),
       "Reading the selected conversation from the local library."},
      // The format name goes where the language puts it.
      {preparing_export(ExportLanguage::De, "XLSX"), "XLSX-Export wird vorbereitet"},
      {completed_label(ExportLanguage::Nl, "PDF"), "PDF-export is gereed"},
      {packaging_zip_detail(ExportLanguage::Pl, "HTML"), "Kompresowanie pakietu raportu HTML."},
      {writing_json_detail(ExportLanguage::Es, 0), "Escribiendo 0 mensajes en un archivo JSON estructurado."},
  };
  // Both sides are compared as text; the expected wording in a failure message tells which call it
  // was.
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(DateRangeLabels, PutTheTextWhereTheLanguageWantsIt) {
  // The argument is inserted as it stands and not parsed as a date, which is why a bare "x" will
  // do in the cases below.
  EXPECT_EQ(from_label(ExportLanguage::En, "2024-03-01"), "From 2024-03-01");
  EXPECT_EQ(from_label(ExportLanguage::Fr, "x"), "À partir de x");
  EXPECT_EQ(through_label(ExportLanguage::Nl, "x"), "Tot en met x");
  EXPECT_EQ(through_label(ExportLanguage::Pl, "x"), "Do x");
}

// From 2024-03-01 00:00:00 UTC to 2024-03-02 00:00:00 UTC, exclusive.
constexpr std::int64_t kMarch1 = 1'709'251'200'000;
// Exactly 86'400'000 ms, one day, after kMarch1.
constexpr std::int64_t kMarch2 = 1'709'337'600'000;

// An empty optional leaves that side of the period open. Language and zone default to "en" and
// "UTC", so a case names only what it varies; all other fields of the request keep their defaults.
StartHtmlExportRequest range_request(std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                                     std::string language = "en", std::string zone = "UTC") {
  StartHtmlExportRequest request;
  request.date_from_utc_ms = from;
  request.date_to_utc_ms = to;
  request.app_language = std::move(language);
  request.time_zone = std::move(zone);
  return request;
}

// Sets the times of the first and last message, either of which may be absent; the other fields of
// the summary keep their defaults.
store::ExportChatScopeSummary scope_with_times(std::optional<std::int64_t> first, std::optional<std::int64_t> last) {
  store::ExportChatScopeSummary scope;
  scope.first_message_at_ms = first;
  scope.last_message_at_ms = last;
  return scope;
}

TEST(RenderDateRangeText, ShowsTheChosenPeriodWithAnInclusiveEnd) {
  const store::ExportChatScopeSummary no_times;
  // The message times are 5 and 7 seconds off the range bounds on purpose. If the code used them
  // in place of a chosen bound, the seconds in the text would give it away.
  const store::ExportChatScopeSummary times = scope_with_times(kMarch1 + 5'000, kMarch2 + 7'000);
  struct Case {
    StartHtmlExportRequest request;
    store::ExportChatScopeSummary scope;
    std::string expected;
  };
  // In the first case kMarch2 minus 1 ms is 23:59:59.999 on March 1, and the text stops at whole
  // seconds. With one bound set, the other side is not filled in from the message times. With none
  // set, the last message's time is shown as it is: taking a millisecond off it would give
  // 00:00:06 in place of 00:00:07. If either message time is missing, the full-conversation label
  // is used. Warsaw is one hour ahead of UTC on this date, hence 01:00:00.
  const Case cases[] = {
      // The end is exclusive: one millisecond before it is shown.
      {range_request(kMarch1, kMarch2), times, "2024-03-01 00:00:00 (UTC) – 2024-03-01 23:59:59 (UTC)"},
      {range_request(std::nullopt, kMarch2), times, "Through 2024-03-01 23:59:59 (UTC)"},
      {range_request(kMarch1, std::nullopt), times, "From 2024-03-01 00:00:00 (UTC)"},
      {range_request(kMarch1, std::nullopt, " pl "), times, "Od 2024-03-01 00:00:00 (UTC)"},
      {range_request(kMarch1, std::nullopt, "en", "Europe/Warsaw"), times, "From 2024-03-01 01:00:00 (CET)"},
      // No chosen range: the conversation's own times, unchanged.
      {range_request(std::nullopt, std::nullopt), times, "2024-03-01 00:00:05 (UTC) – 2024-03-02 00:00:07 (UTC)"},
      {range_request(std::nullopt, std::nullopt, "de"), no_times, "Vollständige Konversation"},
      {range_request(std::nullopt, std::nullopt), scope_with_times(kMarch1, std::nullopt), "Full conversation"},
      {range_request(std::nullopt, std::nullopt, "es"), scope_with_times(std::nullopt, kMarch1),
       "Conversación completa"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_date_range_text(c.request, c.scope), c.expected);
}

TEST(RenderDateRangeText, SmallestEndBoundDoesNotWrapAround) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Taking one millisecond off the smallest 64-bit value would overflow, which is undefined for
  // signed integers. The bound must therefore be shown without the subtraction. The empty braces
  // stand for a scope without message times.
  const std::string text = render_date_range_text(range_request(std::nullopt, kMin), {});
  // The expected text is built with the same label and time functions, so the test checks only
  // which instant is shown and not how such an extreme date is written.
  EXPECT_EQ(text, through_label(ExportLanguage::En, timestamp_to_time_zone_datetime_text(kMin, "UTC")));
}

TEST(XlsxLabel, MapsEveryWorkbookKeyToItsHeading) {
  // Headings cannot be worked out from the keys: "message_index" reads "Message #" and
  // "total_bytes" reads "Size (bytes)". As an unknown key comes back unchanged, a key lost from
  // the mapping would appear as its own raw name and fail here. For "Transcript" and "Attachments"
  // key and English heading are the same, so it is the translated cases in the next test that show
  // them to be mapped.
  const std::pair<std::string_view, std::string_view> english[] = {
      {"Transcript", "Transcript"},
      {"Attachments", "Attachments"},
      {"Metadata", "Metadata"},
      {"message_index", "Message #"},
      {"date", "Date"},
      {"time", "Time"},
      {"date_utc", "Date (UTC)"},
      {"time_utc", "Time (UTC)"},
      {"direction", "Direction"},
      {"sender_display_label", "Sender name"},
      {"sender_phone_number", "Sender phone"},
      {"sender_apple_id", "Sender Apple ID"},
      {"receiver_phone_numbers", "Receiver phone numbers"},
      {"service", "Service"},
      {"text", "Text"},
      {"has_attachments", "Has attachments"},
      {"attachment_count", "Attachment count"},
      {"source_message_id", "Source message ID"},
      {"message_id", "Message ID"},
      {"attachment_filenames", "Attachment filenames"},
      {"attachment_paths", "Attachment paths"},
      {"deleted_best_effort", "Deleted (best effort)"},
      {"deleted_at", "Deleted at"},
      {"edited_at", "Edited at"},
      {"unsent_at", "Unsent at"},
      {"attachment_id", "Attachment ID"},
      {"filename", "Filename"},
      {"mime_type", "MIME type"},
      {"total_bytes", "Size (bytes)"},
      {"sha256", "SHA-256"},
      {"copied_to_export", "Copied to export"},
      {"missing_from_backup", "Missing from backup"},
      {"not_kept_at_import", "Not kept at import"},
      {"retained_copy_unavailable", "Retained copy unavailable"},
      {"backup_holds_file", "Backup holds file"},
      {"relative_path", "Relative path"},
      {"open_link", "Open link"},
      {"preview_path", "Preview path"},
      {"extracted_text", "Extracted text"},
      {"open_file_action", "Open file"},
      {"field", "Field"},
      {"value", "Value"},
      {"export_format", "Export format"},
      {"generated_at", "Export generated"},
      {"generated_at_utc", "Export generated (UTC)"},
      {"time_zone", "Timestamp timezone"},
      {"conversation_title", "Conversation title"},
      {"participant_summary", "Participants"},
      {"owner_phone_number", "Owner phone"},
      {"owner_display_name", "Owner display"},
      {"owner_apple_id", "Owner Apple ID"},
      {"import_id", "Import ID"},
      {"backup_id", "Backup ID"},
      {"backup_path", "Backup path"},
      {"device_name", "Source device"},
      {"serial_number", "Serial number"},
      {"device_guid", "Device GUID"},
      {"imei", "IMEI"},
      {"imei_2", "IMEI 2"},
      {"meid", "MEID"},
      {"product_name", "Product name"},
      {"product_type", "Product type"},
      {"ios_version", "iOS version"},
      {"chat_id", "Chat ID"},
      {"source_chat_id", "Source chat ID"},
      {"order", "Order"},
      {"selected_date_range", "Date range"},
      {"message_count", "Message count"},
      {"copied_attachment_count", "Copied attachment count"},
      {"missing_attachment_count", "Missing attachment count"},
      {"not_kept_attachment_count", "Not kept attachment count"},
      {"retained_copy_unavailable_count", "Retained copy unavailable count"},
      {"include_media", "Include media files"},
      {"include_message_index_section", "Include message index"},
      {"include_attachments_sheet", "Include attachments sheet"},
      {"include_metadata_sheet", "Include metadata sheet"},
      {"create_zip_package", "Create ZIP package"},
      {"zip_password_protected", "ZIP password protected"},
  };
  for (const auto& [key, heading] : english) EXPECT_EQ(xlsx_label(ExportLanguage::En, key), heading) << key;
}

TEST(XlsxLabel, TranslatesTakesTheWorkbookTwinsAndKeepsUnknownKeys) {
  struct Case {
    ExportLanguage language;
    std::string_view key;
    std::string_view expected;
  };
  // The first two headings are the same in every language asked for, yet they differ from their
  // keys, which proves that they were looked up. In the last group "transcript" differs from a
  // known key only in case and "date " only by a trailing blank; both come back exactly as given,
  // blank included.
  const Case cases[] = {
      {ExportLanguage::Pl, "sha256", "SHA-256"},
      {ExportLanguage::De, "imei_2", "IMEI 2"},
      {ExportLanguage::Nl, "service", "Dienst"},  // the workbook's "Service", not the PDF's
      {ExportLanguage::Es, "source_chat_id", "ID de origen del chat"},
      {ExportLanguage::Nl, "field", "Veld"},
      {ExportLanguage::Nl, "value", "Waarde"},
      {ExportLanguage::Nl, "Attachments", "Bijlagen"},
      {ExportLanguage::Pl, "Transcript", "Transkrypt"},
      {ExportLanguage::Pl, "open_file_action", "Otwórz plik"},
      {ExportLanguage::Fr, "sender_display_label", "Nom de l’expéditeur"},
      // Keys match case-sensitively and whole.
      {ExportLanguage::En, "Field", "Field"},
      {ExportLanguage::Pl, "transcript", "transcript"},
      {ExportLanguage::De, "date ", "date "},
      {ExportLanguage::De, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(xlsx_label(c.language, c.key), c.expected) << c.key;

  // An unknown key is handed back itself, not copied.
  const std::string key = "custom_column";
  // Comparing data() compares addresses, not characters. The result for an unknown key is thus a
  // view of the caller's own string, and the caller must keep that string alive for as long as the
  // heading is used.
  EXPECT_EQ(xlsx_label(ExportLanguage::Fr, key).data(), key.data());
}

// The four kind flags are set independently of the MIME type, so a test can combine them freely.
// They are positional and all bool: image, pdf, video, audio, then copied. That is not the order
// in which the label picks its kind word, so take care when adding cases.
RenderAttachment attachment_with(std::optional<std::string> mime_type, bool image, bool pdf, bool video, bool audio,
                                 bool copied) {
  RenderAttachment attachment;
  // The type sits on the nested attachment record, while the kind and copy flags belong to the
  // render wrapper around it.
  attachment.attachment.mime_type = std::move(mime_type);
  attachment.is_image = image;
  attachment.is_pdf = pdf;
  attachment.is_video = video;
  attachment.is_audio = audio;
  attachment.copied_to_export = copied;
  return attachment;
}

TEST(AttachmentMetadataLabel, JoinsTypeKindAndBundling) {
  struct Case {
    RenderAttachment attachment;
    std::string expected;
  };
  // The parts are joined with " · " and absent ones leave no separator behind. The type is trimmed
  // first, so "   " counts as no type. The word "Attachment" stands in only when there is no part
  // at all: a copied file without type or kind reads just "bundled".
  const Case cases[] = {
      {attachment_with(" image/jpeg\t", true, false, false, false, true), "image/jpeg · image file · bundled"},
      {attachment_with(std::nullopt, false, false, false, false, false), "Attachment"},
      {attachment_with("   ", false, false, false, false, false), "Attachment"},
      {attachment_with(std::nullopt, false, false, false, false, true), "bundled"},
      {attachment_with("application/zip", false, false, false, false, false), "application/zip"},
      // One kind word, the first that applies: video, audio, PDF, image.
      {attachment_with(std::nullopt, true, true, true, true, false), "video file"},
      {attachment_with(std::nullopt, true, true, false, true, false), "audio file"},
      {attachment_with("application/pdf", true, true, false, false, false), "application/pdf · PDF document"},
  };
  // Case has no name, so the expected text in the failure message identifies the case.
  for (const Case& c : cases) EXPECT_EQ(attachment_metadata_label(c.attachment), c.expected);
}

TEST(FormatAttachmentSize, UsesBytesBelowAKilobyteAndOneDecimalAbove) {
  // Units step by 1024, not 1000: 1023 is still in bytes, 1024 is "1.0 KB", and 1536 / 1024 gives
  // "1.5 KB". Past the last unit the number just grows: 2^51 bytes over 2^40 is 2048. The largest
  // 64-bit value is a hair under 16777216 TB and rounds up to it at one decimal.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1'048'576, "1.0 MB"},
      {1'572'864, "1.5 MB"},
      {1'073'741'824, "1.0 GB"},
      {1'099'511'627'776, "1.0 TB"},
      {2'251'799'813'685'248, "2048.0 TB"},  // TB is the largest unit
      {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TB"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(format_attachment_size(bytes), expected) << bytes;
}

TEST(AttachmentMetadataLine, AddsSizeAndWhereTheFileIs) {
  // Starts from an attachment without type, kind or copy, whose label is just "Attachment". What
  // follows that word in the expected text therefore comes from the size and the location part.
  auto with = [](std::optional<std::uint64_t> bytes, std::optional<std::string> relative,
                 std::optional<std::string> preview, bool missing) {
    RenderAttachment attachment = attachment_with(std::nullopt, false, false, false, false, false);
    attachment.attachment.total_bytes = bytes;
    attachment.relative_path = std::move(relative);
    attachment.preview_path = std::move(preview);
    attachment.missing_from_backup = missing;
    return attachment;
  };
  // Only the language and the media switch are set, the two request fields these cases vary.
  auto request = [](std::string language, bool include_media) {
    StartHtmlExportRequest r;
    r.app_language = std::move(language);
    r.include_media = include_media;
    return r;
  };
  struct Case {
    RenderAttachment attachment;
    StartHtmlExportRequest request;
    std::string expected;
  };
  // The line is built as label, size, location. A missing size drops out with its separator, as in
  // "Attachment · media/1-a.mov". "Metadata only" appears when media is switched off and neither a
  // path nor the missing text takes its place. In the last case media is on and nothing is wrong
  // with the file, so the line ends after the size.
  const Case cases[] = {
      {with(1536, std::nullopt, std::nullopt, false), request("de", false), "Attachment · 1.5 KB · Nur Metadaten"},
      {with(1023, std::nullopt, std::nullopt, false), request("en", false), "Attachment · 1023 B · Metadata only"},
      // A path wins over the missing and metadata-only texts; the copied file over its preview.
      {with(std::nullopt, "media/1-a.mov", "media/1-a.jpg", true), request("en", true), "Attachment · media/1-a.mov"},
      {with(std::nullopt, std::nullopt, "media/1-a.jpg", true), request("en", false), "Attachment · media/1-a.jpg"},
      {with(std::nullopt, std::nullopt, std::nullopt, true), request("fr", true),
       "Attachment · Indisponible dans la sauvegarde"},
      {with(2048, std::nullopt, std::nullopt, false), request("fr", true), "Attachment · 2.0 KB"},
  };
  for (const Case& c : cases) EXPECT_EQ(attachment_metadata_line(c.attachment, c.request), c.expected);

  // Held by the backup but not kept at import: said so, never "unavailable in backup".
  RenderAttachment not_kept = with(5000, std::nullopt, std::nullopt, false);
  // The same object is changed step by step down to the last not_kept check, so the order of these
  // statements matters: this flag stays set while backup_holds_file goes from unset to true to
  // false.
  not_kept.not_kept_at_import = true;
  // 5000 / 1024 is 4.88, shown as 4.9 KB. With backup_holds_file not set, nothing is said about
  // the backup.
  EXPECT_EQ(attachment_metadata_line(not_kept, request("en", true)), "Attachment · 4.9 KB · Not kept at import");
  EXPECT_EQ(attachment_metadata_line(not_kept, request("pl", true)),
            "Attachment · 4.9 KB · Nie zachowano przy imporcie");
  // ... and, where the import looked it up in the backup's file list, what it found there.
  not_kept.attachment.backup_holds_file = true;
  EXPECT_EQ(attachment_metadata_line(not_kept, request("en", true)),
            "Attachment · 4.9 KB · Not kept at import (the backup holds it)");
  EXPECT_EQ(attachment_metadata_line(not_kept, request("fr", true)),
            "Attachment · 4.9 KB · Non conservé à l’import (la sauvegarde le contient)");
  // False is not the same as unset: it means that the lookup was made and the file was not there,
  // and the text then adds that it is missing from the backup. Code that tests this field only for
  // true would lose the difference.
  not_kept.attachment.backup_holds_file = false;
  EXPECT_EQ(attachment_metadata_line(not_kept, request("en", true)),
            "Attachment · 4.9 KB · Not kept at import — missing from the backup");
  EXPECT_EQ(attachment_metadata_line(not_kept, request("de", true)),
            "Attachment · 4.9 KB · Beim Import nicht aufbewahrt — fehlt im Backup");
  // Kept at import, but the retained copy could not be read: neither of the two above.
  RenderAttachment unreadable = with(5000, std::nullopt, std::nullopt, false);
  // Set on a fresh attachment, so the flags given to not_kept above cannot influence the wording.
  unreadable.retained_copy_unavailable = true;
  EXPECT_EQ(attachment_metadata_line(unreadable, request("en", true)),
            "Attachment · 4.9 KB · Retained copy unavailable");
  EXPECT_EQ(attachment_metadata_line(unreadable, request("de", true)),
            "Attachment · 4.9 KB · Aufbewahrte Kopie nicht verfügbar");

  // Has every part at once, to fix their order: type, kind, bundling, size, path.
  RenderAttachment full = attachment_with("image/heic", true, false, false, false, true);
  full.attachment.total_bytes = 1'572'864;
  full.relative_path = "media/000042-photo.heic";
  EXPECT_EQ(attachment_metadata_line(full, request("en", true)),
            "image/heic · image file · bundled · 1.5 MB · media/000042-photo.heic");
}

TEST(DedupePreservingOrder, DropsBlanksAndRepeatsIgnoringAsciiCase) {
  // Entries are compared without surrounding blanks and without regard to ASCII case. So " +48 600
  // " repeats the first entry, "RURI" repeats "Ruri", and the empty string is dropped instead of
  // being kept once.
  EXPECT_EQ(dedupe_preserving_order({"+48 600", " +48 600 ", "", "Ruri", "RURI"}),
            (std::vector<std::string>{"+48 600", "Ruri"}));
  // The first occurrence survives untrimmed; only ASCII letters fold.
  EXPECT_EQ(dedupe_preserving_order({" Ana ", "ana", "\t", "Élodie", "élodie", "ÉLODIE"}),
            (std::vector<std::string>{" Ana ", "Élodie", "élodie"}));
  // No input gives an empty list.
  EXPECT_TRUE(dedupe_preserving_order({}).empty());
}

}  // namespace
}  // namespace corvane::exports
