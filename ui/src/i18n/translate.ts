// The two lookups every visible text goes through: the page's own texts by dotted key (the catalog
// holds their English), and the texts the core sends by their English phrase. Texts are plain
// text; placeholders are names in braces, filled from the parameters. A text that counts something chooses its words by the
// language's plural rules: "{count, plural, one {# message} other {# messages}}" holds one form per
// plural category of the language (Intl.PluralRules), "#" standing for the count.
import type { Language } from "./languages";

export type Params = Record<string, string | number>;
export type TextTable = Readonly<Record<string, string>>;

export interface LanguageTables {
  keyed: TextTable;
  longPhrases: TextTable;
  shortPhrases: TextTable;
}

export type TranslateKey = (key: string, params?: Params) => string;
export type TranslatePhrase = (phrase: string, params?: Params) => string;

// A text of the page named by its key, for a value that carries a text to where it is shown.
export interface KeyedText {
  readonly key: string;
  readonly params?: Params;
}

// What a message line holds: a text as the core (or the bridge) sent it, shown in the page's
// language where the phrase table knows it, or a text of the page by its key; "" for none.
export type LineText = string | KeyedText;

export interface Translator {
  language: Language;
  translateKey: TranslateKey;
  translatePhrase: TranslatePhrase;
}

export type PluralCategory = Intl.LDMLPluralRule;
type PluralSelect = (count: number) => PluralCategory;

// A parsed text: plain runs, simple placeholders and plural choices.
type Part =
  | string
  | { name: string }
  | { name: string; forms: Partial<Record<PluralCategory, Part[]>> };

const SIMPLE = /\{([A-Za-z0-9_]+)\}/y;
const PLURAL_HEAD = /\{([A-Za-z0-9_]+)\s*,\s*plural\s*,/y;
const FORM_HEAD = /\s*(zero|one|two|few|many|other)\s*\{/y;
const CLOSE = /\s*\}/y;

function sticky(pattern: RegExp, text: string, at: number): RegExpExecArray | null {
  pattern.lastIndex = at;
  return pattern.exec(text);
}

// The index just past the brace that closes the one opened before `at`, or -1.
function closingBrace(text: string, at: number): number {
  let depth = 1;
  for (let index = at; index < text.length; index += 1) {
    if (text[index] === "{") depth += 1;
    else if (text[index] === "}" && --depth === 0) return index + 1;
  }
  return -1;
}

// A plural choice starting at `at`, or null when the text there is not one (it then stays text).
function parsePlural(text: string, at: number): { part: Part; end: number } | null {
  const head = sticky(PLURAL_HEAD, text, at);
  if (!head) return null;
  const forms: Partial<Record<PluralCategory, Part[]>> = {};
  let index = at + head[0].length;
  for (;;) {
    const close = sticky(CLOSE, text, index);
    if (close) {
      if (forms.other === undefined) return null;
      return { part: { name: head[1]!, forms }, end: index + close[0].length };
    }
    const form = sticky(FORM_HEAD, text, index);
    if (!form) return null;
    const bodyStart = index + form[0].length;
    const end = closingBrace(text, bodyStart);
    if (end < 0) return null;
    forms[form[1] as PluralCategory] = parseText(text.slice(bodyStart, end - 1));
    index = end;
  }
}

function parseText(text: string): Part[] {
  const parts: Part[] = [];
  let plain = "";
  let index = 0;
  while (index < text.length) {
    const open = text.indexOf("{", index);
    if (open < 0) break;
    plain += text.slice(index, open);
    const simple = sticky(SIMPLE, text, open);
    const plural = simple ? null : parsePlural(text, open);
    if (simple) {
      if (plain) parts.push(plain);
      plain = "";
      parts.push({ name: simple[1]! });
      index = open + simple[0].length;
    } else if (plural) {
      if (plain) parts.push(plain);
      plain = "";
      parts.push(plural.part);
      index = plural.end;
    } else {
      plain += "{";
      index = open + 1;
    }
  }
  plain += text.slice(index);
  if (plain) parts.push(plain);
  return parts;
}

const parsedTexts = new Map<string, Part[]>();
function parsed(text: string): Part[] {
  let parts = parsedTexts.get(text);
  if (!parts) {
    parts = parseText(text);
    parsedTexts.set(text, parts);
  }
  return parts;
}

// The names a text fills in, plural choices included.
export function placeholderNames(text: string): Set<string> {
  const names = new Set<string>();
  const visit = (parts: Part[]) => {
    for (const part of parts) {
      if (typeof part === "string") continue;
      names.add(part.name);
      if ("forms" in part) for (const form of Object.values(part.forms)) visit(form);
    }
  };
  visit(parsed(text));
  return names;
}

// The plural choices of a text: the counted name and the categories it has a form for.
export function pluralChoices(text: string): Array<{ name: string; categories: PluralCategory[] }> {
  return parsed(text).flatMap((part) =>
    typeof part !== "string" && "forms" in part
      ? [{ name: part.name, categories: Object.keys(part.forms) as PluralCategory[] }]
      : [],
  );
}

let numberFormat: Intl.NumberFormat | null = null;
// Numbers given as parameters are written with the digit grouping of the web view's locale (the
// system's), like every other count; texts are written as they are.
function parameterText(value: string | number): string {
  if (typeof value === "string") return value;
  numberFormat ??= new Intl.NumberFormat();
  return numberFormat.format(value);
}

// The count a parameter stands for: a number, or a whole number written with digit grouping
// ("1,204", "1 204") as the core and the callers write them. Anything else counts as "other".
function countOf(value: string | number): number {
  if (typeof value === "number") return value;
  const text = value.trim();
  if (/^\d+$/.test(text) || /^\d{1,3}([,.\u00a0\u202f' ])\d{3}(?:\1\d{3})*$/.test(text)) {
    return Number(text.replace(/\D/g, ""));
  }
  return Number.NaN;
}

function render(parts: Part[], params: Params | undefined, select: PluralSelect, count?: string): string {
  let out = "";
  for (const part of parts) {
    if (typeof part === "string") {
      out += count === undefined ? part : part.replaceAll("#", count);
      continue;
    }
    const has = params !== undefined && Object.prototype.hasOwnProperty.call(params, part.name);
    if (!("forms" in part)) {
      out += has ? parameterText(params[part.name]!) : `{${part.name}}`;
      continue;
    }
    // Without its parameter a choice shows its "other" form with the placeholder left visible.
    const value = has ? params[part.name]! : undefined;
    const number = value === undefined ? Number.NaN : countOf(value);
    const category = Number.isFinite(number) ? select(number) : "other";
    const form = part.forms[category] ?? part.forms.other!;
    out += render(form, params, select, value === undefined ? `{${part.name}}` : parameterText(value));
  }
  return out;
}

const englishRules = new Intl.PluralRules("en");

// Fills the placeholders; a placeholder without a parameter stays as it is, braces included.
export function fillPlaceholders(
  text: string,
  params?: Params,
  select: PluralSelect = (count) => englishRules.select(count),
): string {
  return render(parsed(text), params, select);
}

function lookup(table: TextTable | undefined, key: string): string | undefined {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

export function makeTranslator(language: Language, english: TextTable, tables: LanguageTables | null): Translator {
  const rules = new Intl.PluralRules(language);
  const select: PluralSelect = (count) => rules.select(count);
  const translatePhrase: TranslatePhrase = (phrase, params) => {
    const text = lookup(tables?.longPhrases, phrase) ?? lookup(tables?.shortPhrases, phrase) ?? phrase;
    return fillPlaceholders(text, params, select);
  };
  // A key without a row shows as itself: a test finds every key the page uses in the catalog.
  const translateKey: TranslateKey = (key, params) => {
    const text = lookup(tables?.keyed, key) ?? lookup(english, key) ?? key;
    return fillPlaceholders(text, params, select);
  };
  return { language, translateKey, translatePhrase };
}

// Texts that the core writes with numbers, sizes or paths in them, rewritten into a phrase with
// placeholders; each value is passed on as the core wrote it (numbers with their commas). The
// patterns match the whole text. `sources` are the core's own format texts that a shape reads
// (the completeness test of the tables finds every such text of the core among them); a name in
// `nested` holds a whole text of the core, which is translated in its turn.
export interface CoreTextShape {
  pattern: RegExp;
  phrase: string;
  names: readonly string[];
  sources?: readonly string[];
  nested?: readonly string[];
}

const COUNT = String.raw`[\d,]+`;
const SIZE = String.raw`[\d.,]+ +(?:B|KB|MB|GB|TB)`;
const ANY = ".+";

// The shape of one format text of the core: its placeholders ("{}") become the given patterns,
// in order; everything else must stand as written.
function coreFormat(
  source: string,
  slots: ReadonlyArray<readonly [name: string, pattern: string]>,
  phrase: string,
  nested?: readonly string[],
): CoreTextShape {
  const parts = source.split("{}");
  if (parts.length !== slots.length + 1) throw new Error(`${source}: ${slots.length} slots for ${parts.length - 1} placeholders`);
  const escaped = parts.map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/ /g, " +"));
  const body = escaped.map((part, index) => (index < slots.length ? `${part}(${slots[index]![1]})` : part)).join("");
  return {
    pattern: new RegExp(`^${body}$`),
    phrase,
    names: slots.map(([name]) => name),
    sources: [source],
    ...(nested ? { nested } : {}),
  };
}

export const CORE_TEXT_SHAPES: readonly CoreTextShape[] = [
  {
    pattern: /^([\d,]+) +of +([\d,]+) +attachments$/,
    phrase: "{done} of {total} attachments",
    names: ["done", "total"],
    sources: ["{} of {} attachments", "{0} of {0} attachments"],
  },
  // The import's last attachment detail, when some attachments could not be copied.
  {
    pattern: /^([\d,]+) +of +([\d,]+) +attachments; +([\d,]+) +could +not +be +kept$/,
    phrase: "{done} of {total} attachments; {failed} could not be kept",
    names: ["done", "total", "failed"],
  },
  {
    pattern: /^([\d,]+) +of +([\d,]+) +messages$/,
    phrase: "{done} of {total} messages",
    names: ["done", "total"],
    sources: ["{} of {} messages"],
  },
  {
    pattern: /^Building +message +index +([\d,]+) +of +([\d,]+)$/,
    phrase: "Building message index {done} of {total}",
    names: ["done", "total"],
    sources: ["Building message index {} of {}"],
  },
  // The decryption of an encrypted backup's message database, in byte sizes ("1.5 MB of 3.0 MB").
  {
    pattern: /^([\d.,]+ +(?:B|KB|MB|GB|TB)) +of +([\d.,]+ +(?:B|KB|MB|GB|TB))$/,
    phrase: "{done} of {total}",
    names: ["done", "total"],
  },
  { pattern: /^Rendering +([\d,]+) +messages +to +disk\.$/, phrase: "Rendering {count} messages to disk.", names: ["count"] },
  {
    pattern: /^Writing +([\d,]+) +messages +into +a +structured +JSON +file\.$/,
    phrase: "Writing {count} messages into a structured JSON file.",
    names: ["count"],
  },
  {
    pattern: /^The support bundle is saved as a file, but (.+) is a folder\.$/,
    phrase: "The support bundle is saved as a file, but {path} is a folder.",
    names: ["path"],
  },
  {
    pattern: /^The support bundle cannot replace (.+): it is not a regular file\.$/,
    phrase: "The support bundle cannot replace {path}: it is not a regular file.",
    names: ["path"],
  },
  { pattern: /^The folder (.+) does not exist\.$/, phrase: "The folder {path} does not exist.", names: ["path"] },
  {
    pattern: /^The scan location (.+) is not a folder\.$/,
    phrase: "The scan location {path} is not a folder.",
    names: ["path"],
  },
  // The bridge's own answers for a command it cannot run.
  { pattern: /^Command (\S+) is not available yet$/, phrase: "Command {command} is not available yet", names: ["command"] },
  { pattern: /^Command (\S+) not found$/, phrase: "Command {command} not found", names: ["command"] },
  { pattern: /^Command (\S+) not allowed by ACL$/, phrase: "Command {command} not allowed by ACL", names: ["command"] },
  {
    pattern: /^Command (\S+) was superseded by a newer call$/,
    phrase: "Command {command} was superseded by a newer call",
    names: ["command"],
  },
  {
    pattern: /^(\S+) needs the Corvane window, and Corvane runs without one\.$/,
    phrase: "{command} needs the Corvane window, and Corvane runs without one.",
    names: ["command"],
  },
  // The connected-iPhone backup: device details, progress and failures.
  coreFormat(
    "Copied {} into the temporary backup so far across {} files. Keep the iPhone unlocked and connected by USB.",
    [["size", SIZE], ["count", COUNT]],
    "Copied {size} into the temporary backup so far across {count} files. Keep the iPhone unlocked and connected by USB.",
  ),
  coreFormat(
    "This iPhone reports {} used out of {} total. {}",
    [["used", SIZE], ["total", SIZE], ["advice", ANY]],
    "This iPhone reports {used} used out of {total} total. {advice}",
    ["advice"],
  ),
  coreFormat(
    "Corvane needs approx. {} free on this Mac to create the temporary backup, but only {} is available.",
    [["needed", SIZE], ["available", SIZE]],
    "Corvane needs approx. {needed} free on this Mac to create the temporary backup, but only {available} is available.",
  ),
  coreFormat(
    "Corvane could not find its bundled iPhone backup tools. Missing: {}. Reinstall the app or set {} to a libimobiledevice bin directory for development.",
    [["tools", ANY], ["variable", String.raw`\S+`]],
    "Corvane could not find its bundled iPhone backup tools. Missing: {tools}. Reinstall the app or set {variable} to a libimobiledevice bin directory for development.",
  ),
  coreFormat(
    "ERROR: {} did not answer within {} seconds.",
    [["tool", String.raw`\S+`], ["count", COUNT]],
    "ERROR: {tool} did not answer within {count} seconds.",
  ),
  coreFormat(
    "The backup completed but Corvane could not read {}.",
    [["path", ANY]],
    "The backup completed but Corvane could not read {path}.",
  ),
  // The export commands.
  coreFormat("The local library is not available at {}.", [["path", ANY]], "The local library is not available at {path}."),
  coreFormat(
    "Command {} failed unexpectedly: {}",
    [["command", String.raw`\S+`], ["cause", ANY]],
    "Command {command} failed unexpectedly: {cause}",
  ),
  // The updater's configuration and installation.
  coreFormat(
    "Automatic updates are configured with an invalid endpoint URL: {}",
    [["cause", ANY]],
    "Automatic updates are configured with an invalid endpoint URL: {cause}",
  ),
  coreFormat(
    "The update feed must be served over HTTPS: the endpoint {} does not use the https protocol.",
    [["url", ANY]],
    "The update feed must be served over HTTPS: the endpoint {url} does not use the https protocol.",
  ),
  coreFormat(
    "The update public key is not a minisign public key: {}",
    [["cause", ANY]],
    "The update public key is not a minisign public key: {cause}",
  ),
  coreFormat(
    "Corvane cannot write to the folder {} where it is installed, so the update cannot be put in place. Move Corvane to a folder you can write to, or install the update by hand.",
    [["path", ANY]],
    "Corvane cannot write to the folder {path} where it is installed, so the update cannot be put in place. Move Corvane to a folder you can write to, or install the update by hand.",
  ),
];

// The phrases the shapes above are looked up as: the tables translate each of them.
export const CORE_TEXT_PHRASES: readonly string[] = CORE_TEXT_SHAPES.map((shape) => shape.phrase);

// A text from the core (a progress label or detail, an error) in the current language: the shapes
// above, else the phrase lookup (an exact match is translated; anything else comes back as sent).
export function translateCoreText(text: string, translatePhrase: TranslatePhrase): string {
  for (const shape of CORE_TEXT_SHAPES) {
    const match = shape.pattern.exec(text);
    if (!match) continue;
    const params: Params = {};
    shape.names.forEach((name, index) => {
      const value = match[index + 1]!;
      params[name] = shape.nested?.includes(name) ? translateCoreText(value, translatePhrase) : value;
    });
    return translatePhrase(shape.phrase, params);
  }
  // No phrase of the tables holds braces outside the shapes above, while a path or a name in an
  // error may: such a text is shown exactly as sent, never read as placeholders.
  if (text.includes("{")) return text;
  return translatePhrase(text);
}

// A message line's text in the translator's language: the page's own by its key, the core's
// through the phrase table.
export function lineText(text: LineText, { translateKey, translatePhrase }: Translator): string {
  return typeof text === "string" ? translateCoreText(text, translatePhrase) : translateKey(text.key, text.params);
}
