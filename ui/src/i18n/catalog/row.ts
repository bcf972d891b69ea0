// One row of the translation table: a text of the interface in its six languages. Texts are plain
// text; placeholders are names in braces, and a text that counts something chooses its words with
// plural choices ("{count, plural, one {# file} other {# files}}"). A text that the core sends and
// the page also shows on its own (a stage the page names, a first progress record it shows before
// the core's) stands twice: as the core's phrase row and as the page's keyed row.
export interface CatalogRow {
  // The dotted key the page names its text by; absent for a text of the core, which the page looks
  // up by its English phrase.
  readonly key?: string;
  // The English text (the only place it is written), or the core's phrase itself.
  readonly en: string;
  // The English text with plural choices, for a text that counts something.
  readonly enPlural?: string;
  readonly pl: string;
  readonly fr: string;
  readonly es: string;
  readonly de: string;
  readonly nl: string;
}
