// The texts a C++ source of the core can send to the page, read from the source itself: the
// completeness test of the translation table runs it over the core's modules whose texts reach
// the page (device backup, export commands, updater, import progress), so a text added there
// without a row is noticed. Used by tests only.
//
// A string literal (adjacent literals joined, as the compiler joins them) counts as a text for the
// page unless it is plainly something else: a word without blanks (a key, an argument, a path), a
// statement of SQL, a line for a log (a literal inside a `log_line(` call, or one made of
// `name={}` pairs), or a lower-case phrase without a full stop (a fragment of a tool's output
// that the core looks for, or a technical detail). Texts for people start with a capital letter,
// with a placeholder, with a product word such as "iPhone", or end like a sentence.

export interface SourceText {
  text: string;
  // The source line the literal starts on.
  line: number;
}

// A C escape sequence as the compiler reads it; the texts of the page use only these.
const ESCAPES: Record<string, string> = { n: "\n", t: "\t", '"': '"', "'": "'", "\\": "\\", "?": "?" };

function unescape(body: string): string {
  return body.replace(/\\(.)/g, (_, next: string) => ESCAPES[next] ?? next);
}

interface Literal {
  start: number;
  end: number;
  text: string;
}

// The source with comments blanked out (line breaks kept) and its string literals, raw strings
// left out (they hold SQL here). Character literals are skipped; a quote between two digits or
// letters is a digit separator (1'000).
function scan(source: string): { code: string; literals: Literal[] } {
  let code = "";
  const literals: Literal[] = [];
  let index = 0;
  const blank = (text: string) => text.replace(/[^\n]/g, " ");
  while (index < source.length) {
    const rest = source.slice(index, index + 2);
    if (rest === "//") {
      const end = source.indexOf("\n", index);
      const stop = end < 0 ? source.length : end;
      code += blank(source.slice(index, stop));
      index = stop;
      continue;
    }
    if (rest === "/*") {
      const end = source.indexOf("*/", index + 2);
      const stop = end < 0 ? source.length : end + 2;
      code += blank(source.slice(index, stop));
      index = stop;
      continue;
    }
    const char = source[index]!;
    const raw = /R"([^(\s]*)\(/y;
    raw.lastIndex = index;
    const rawHead = source[index - 1]?.match(/[A-Za-z0-9_]/) ? null : raw.exec(source);
    if (rawHead) {
      const close = `)${rawHead[1]}"`;
      const end = source.indexOf(close, index + rawHead[0].length);
      const stop = end < 0 ? source.length : end + close.length;
      code += blank(source.slice(index, stop));
      index = stop;
      continue;
    }
    if (char === '"' || (char === "'" && !/[A-Za-z0-9]/.test(source[index - 1] ?? ""))) {
      let end = index + 1;
      while (end < source.length && source[end] !== char) end += source[end] === "\\" ? 2 : 1;
      if (char === '"') literals.push({ start: code.length, end: code.length + end + 1 - index, text: source.slice(index + 1, end) });
      code += char === '"' ? source.slice(index, end + 1) : blank(source.slice(index, end + 1));
      index = end + 1;
      continue;
    }
    code += char;
    index += 1;
  }
  return { code, literals };
}

const SQL = /^\s*(SELECT|INSERT|UPDATE|DELETE|PRAGMA|CREATE|WITH|DROP|ALTER|CAST|COALESCE|CASE|NULLIF)\b/;
const LOG_PAIRS = /\w=\{\}/;
// `log_line(` and `append_log_line(`.
const LOG_CALL = /log_line\(/;

function looksLikeText(text: string): boolean {
  // A format of numbers and units alone ("{} B", "{:.1f} {}") holds no word.
  if (!/[A-Za-z]{2}/.test(text.replace(/\{[^{}]*\}/g, ""))) return false;
  return /^[A-Z{]/.test(text) || /^[a-z]+[A-Z]/.test(text) || /[.!?…]$/.test(text);
}

export function textsOfSource(source: string): SourceText[] {
  const { code, literals } = scan(source);
  const texts: SourceText[] = [];
  let index = 0;
  while (index < literals.length) {
    // Adjacent literals, separated by blanks only, are one text.
    const first = literals[index]!;
    let text = unescape(first.text);
    let end = first.end;
    index += 1;
    while (index < literals.length && code.slice(end, literals[index]!.start).trim() === "") {
      text += unescape(literals[index]!.text);
      end = literals[index]!.end;
      index += 1;
    }
    if (!/\s/.test(text.trim()) || SQL.test(text) || LOG_PAIRS.test(text) || !looksLikeText(text)) continue;
    // The statement the literal stands in, up to the literal.
    const statementStart = Math.max(
      code.lastIndexOf(";", first.start),
      code.lastIndexOf("{", first.start),
      code.lastIndexOf("}", first.start),
    );
    if (LOG_CALL.test(code.slice(statementStart + 1, first.start))) continue;
    texts.push({ text, line: code.slice(0, first.start).split("\n").length });
  }
  return texts;
}

// The placeholders of a format text of the core: "{}" and numbered "{0}".
export function isCoreTemplate(text: string): boolean {
  return /\{\d*\}/.test(text);
}
