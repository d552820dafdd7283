import { describe, expect, it } from "vitest";
import { parse_release_notes, render_notes_inline } from "../src/update/releaseNotes";

describe("parse_release_notes", () => {
  it("reads headings, lists and paragraphs from CR LF text", () => {
    const notes = [
      "## What's new",
      "- **Faster** start-up",
      "- Uses `less` memory",
      "",
      "See [the full notes](https://example.invalid/notes) for more",
    ].join("\r\n");
    expect(parse_release_notes(notes)).toEqual([
      { kind: "heading", text: "What's new" },
      { kind: "list", items: ["**Faster** start-up", "Uses `less` memory"] },
      { kind: "paragraph", text: "See [the full notes](https://example.invalid/notes) for more" },
    ]);
  });

  it.each([
    ["seven hash signs are text", "####### Too deep", [{ kind: "paragraph", text: "####### Too deep" }]],
    ["a hash sign needs white space after it", "#hashtag", [{ kind: "paragraph", text: "#hashtag" }]],
    ["six hash signs are a heading", "###### Deep", [{ kind: "heading", text: "Deep" }]],
    ["heading text is kept whole", "#   Two  words  ", [{ kind: "heading", text: "Two  words" }]],
    ["a bold first word is no list item", "**Bold** start", [{ kind: "paragraph", text: "**Bold** start" }]],
    ["a lone marker is text", "-", [{ kind: "paragraph", text: "-" }]],
    ["a marker needs white space after it", "-nope", [{ kind: "paragraph", text: "-nope" }]],
    ["all three markers make items", "- a\n* b\n+\tc", [{ kind: "list", items: ["a", "b", "c"] }]],
    ["lines are trimmed", "   indented line   ", [{ kind: "paragraph", text: "indented line" }]],
    ["empty notes", "", []],
    ["blank lines only", " \r\n\t\n\n", []],
  ])("%s", (_, notes, blocks) => {
    expect(parse_release_notes(notes)).toEqual(blocks);
  });

  it("joins plain lines with one blank and closes the paragraph at a list item", () => {
    expect(parse_release_notes("First line\nsecond line\n- item\nafter")).toEqual([
      { kind: "paragraph", text: "First line second line" },
      { kind: "list", items: ["item"] },
      { kind: "paragraph", text: "after" },
    ]);
  });

  it("ends paragraphs and lists at empty lines and headings", () => {
    expect(parse_release_notes("- a\n\n- b\n# H\ntext\n\nmore\n## I\n- c")).toEqual([
      { kind: "list", items: ["a"] },
      { kind: "list", items: ["b"] },
      { kind: "heading", text: "H" },
      { kind: "paragraph", text: "text" },
      { kind: "paragraph", text: "more" },
      { kind: "heading", text: "I" },
      { kind: "list", items: ["c"] },
    ]);
  });
});

describe("render_notes_inline", () => {
  it.each([
    ["plain text", "just text", [{ kind: "text", text: "just text" }]],
    [
      "bold, code and a link in one line",
      "a **b** c `d` e [f](g) h",
      [
        { kind: "text", text: "a " },
        { kind: "bold", text: "b" },
        { kind: "text", text: " c " },
        { kind: "code", text: "d" },
        { kind: "text", text: " e f h" },
      ],
    ],
    ["empty bold shows as written", "x **** y", [{ kind: "text", text: "x **** y" }]],
    ["empty code shows as written", "x `` y", [{ kind: "text", text: "x `` y" }]],
    ["an unclosed span shows as written", "**open and `open", [{ kind: "text", text: "**open and `open" }]],
    ["a link drops its target", "read [docs](javascript:void%200) now", [{ kind: "text", text: "read docs now" }]],
    ["a link with empty text leaves nothing", "x [](https://example.invalid) y", [{ kind: "text", text: "x  y" }]],
    ["brackets without a target are text", "[not a link] here", [{ kind: "text", text: "[not a link] here" }]],
    ["markup inside code stays literal", "`<b>**x**</b>`", [{ kind: "code", text: "<b>**x**</b>" }]],
    ["spans are taken left to right", "`a**b` c**", [{ kind: "code", text: "a**b" }, { kind: "text", text: " c**" }]],
    ["html is text", "<img src=x onerror=alert(1)>", [{ kind: "text", text: "<img src=x onerror=alert(1)>" }]],
  ])("%s", (_, text, spans) => {
    expect(render_notes_inline(text)).toEqual(spans);
  });
});
