// Release notes arrive from the network in a small markdown subset. They are
// turned into plain blocks and spans here and drawn as text, never as HTML.

export type NotesBlock =
  | { kind: "heading"; text: string }
  | { kind: "list"; items: string[] }
  | { kind: "paragraph"; text: string };

export type NotesSpan = { kind: "text" | "bold" | "code"; text: string };

const HEADING = /^#{1,6}\s+(.+)$/;
const LIST_ITEM = /^[-*+]\s+(.*)$/;

export function parse_release_notes(notes: string): NotesBlock[] {
  const blocks: NotesBlock[] = [];
  let paragraph: string[] | null = null;
  let list: string[] | null = null;
  const closeParagraph = () => {
    if (paragraph) blocks.push({ kind: "paragraph", text: paragraph.join(" ") });
    paragraph = null;
  };
  const closeList = () => {
    if (list) blocks.push({ kind: "list", items: list });
    list = null;
  };

  for (const raw of notes.replace(/\r\n/g, "\n").split("\n")) {
    const line = raw.trim();
    if (line === "") {
      closeParagraph();
      closeList();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      closeParagraph();
      closeList();
      blocks.push({ kind: "heading", text: heading[1] });
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (item) {
      closeParagraph();
      (list ??= []).push(item[1]);
      continue;
    }
    closeList();
    (paragraph ??= []).push(line);
  }
  closeParagraph();
  closeList();
  return blocks;
}

// Left to right: **strong**, `code`, or [text](target).
const INLINE = /\*\*[^*]*\*\*|`[^`]*`|\[[^\]]*\]\([^)]*\)/g;

export function render_notes_inline(text: string): NotesSpan[] {
  const spans: NotesSpan[] = [];
  const plain = (s: string) => {
    if (s === "") return;
    const last = spans[spans.length - 1];
    if (last?.kind === "text") last.text += s;
    else spans.push({ kind: "text", text: s });
  };
  let at = 0;
  for (const m of text.matchAll(INLINE)) {
    const span = m[0];
    plain(text.slice(at, m.index));
    at = m.index + span.length;
    if (span.startsWith("**")) {
      if (span.length > 4) spans.push({ kind: "bold", text: span.slice(2, -2) });
      else plain(span);
    } else if (span.startsWith("`")) {
      if (span.length > 2) spans.push({ kind: "code", text: span.slice(1, -1) });
      else plain(span);
    } else {
      // A link shows its text alone: nothing in the notes is clickable.
      plain(span.slice(1, span.indexOf("](")));
    }
  }
  plain(text.slice(at));
  return spans;
}
