import { describe, expect, it } from "vitest";
import { new_mode, read_profile, sorted_catalog, unique_mode_name } from "../src/settings/modes/modeRules";
import { day_group_label, instructions_preview, language_label, matches_history_search } from "../src/settings/history/historyRules";
import { device_list_signature } from "../src/settings/audioInputs";
import { cut_utf16 } from "../src/settings/textCut";

const named = (...names: string[]) => names.map((name) => ({ name }));
const WORDS = ["Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten"];

describe("unique_mode_name", () => {
  const fifty = "N".repeat(50);
  it.each([
    ["Custom", [], "Custom"],
    ["Custom", ["Custom"], "Custom Two"],
    ["Custom", ["custom", ...WORDS.map((w) => `Custom ${w}`)], "Custom 11"],
    ["Notes Two", ["Notes", "Notes Two"], "Notes Three"],
    ["Budget 2024", ["Budget 2024"], "Budget"],
    ["Notes2", ["Notes2"], "Notes2 Two"],
    ["   ", [], "Custom"],
    [" Two", [], "Two"],
    ["Notes  Ten", [], "Notes"],
    [fifty, [fifty], `${"N".repeat(46)} Two`],
    [fifty, [fifty, ...WORDS.map((w) => `${"N".repeat(50 - w.length - 1)} ${w}`)], `${"N".repeat(47)} 11`],
  ])("%s with %j", (wanted, taken, name) => expect(unique_mode_name(wanted, named(...taken))).toBe(name));
});

describe("cutting texts to a length in UTF-16 units", () => {
  const grin = "\u{1F600}"; // two units
  const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
  const wellFormed = (s: string) => !lone.test(s);
  it.each([
    ["abc", 5, "abc"],
    ["abcdef", 3, "abc"],
    [`ab${grin}`, 3, "ab"],
    [`ab${grin}`, 4, `ab${grin}`],
    [`a${grin}b`, 2, "a"],
    [`${grin}${grin}`, 3, grin],
    [grin, 1, ""],
    ["abc", 0, ""],
  ])("%j to %i", (text, n, cut) => {
    const out = cut_utf16(text, n);
    expect(out).toBe(cut);
    expect(wellFormed(out)).toBe(true);
  });

  it("a mode's name, a catalog copy's name and the instructions never end in half an emoji", () => {
    const n49 = "x".repeat(49);
    const m = read_profile({ id: "p", name: `${n49}${grin}y`, prompt_template: `${"t".repeat(9_999)}${grin}` });
    expect([m.name, m.prompt_template.length]).toEqual([n49, 9_999]);
    const long = `${"E".repeat(45)}${grin}`;
    const entry = { id: 1, slug: "e", name: long, description: "", default_tone: "casual", prompt_template: `${"t".repeat(9_999)}${grin}`, sort_order: 1 };
    const copy = new_mode(entry, named(long));
    expect(copy.name).toBe(`${"E".repeat(45)} Two`);
    expect(wellFormed(copy.prompt_template)).toBe(true);
    expect(wellFormed(unique_mode_name(`${"N".repeat(49)}${grin}`, []))).toBe(true);
    const preview = instructions_preview(`${"a".repeat(179)}${grin}tail`);
    expect(preview).toEqual({ text: `${"a".repeat(179)}…`, cut: true });
  });
});

describe("modes from the core and the catalog", () => {
  it("completes a mode and keeps its texts within their limits", () => {
    const m = read_profile({ id: "p", name: "x".repeat(60), kind: "", output_mode: "", prompt_template: "y".repeat(10_001) });
    expect([m.name.length, m.kind, m.output_mode, m.catalog_slug, m.prompt_template.length]).toEqual([50, "custom", "same_language", "", 10_000]);
  });
  it("a catalog entry becomes a system mode; the catalog sorts stably", () => {
    const entry = { id: 1, slug: "email", name: "Email", description: "", default_tone: "casual", prompt_template: "Write.", sort_order: 1 };
    expect(new_mode(entry, named("Email"))).toMatchObject({ id: "", name: "Email Two", kind: "system", catalog_slug: "email", tone: "casual", prompt_template: "Write." });
    expect(new_mode(null, [])).toMatchObject({ name: "Custom", kind: "custom", tone: "professional", stt_model: "scribe_v1", llm_model: "gpt-4.1" });
    const sorted = sorted_catalog([{ ...entry, slug: "b", sort_order: 2 }, { ...entry, slug: "a", sort_order: 1 }, { ...entry, slug: "c", sort_order: 1 }]);
    expect(sorted.map((e) => e.slug)).toEqual(["a", "c", "b"]);
  });
});

describe("history", () => {
  it("groups by the local calendar day, across a change of daylight-saving time", () => {
    // Whatever the zone the tests run in, these are local times.
    const now = new Date(2025, 2, 31, 0, 30).getTime();
    expect(day_group_label(new Date(2025, 2, 31, 0, 1).getTime(), now)).toBe("Today");
    expect(day_group_label(new Date(2025, 2, 30, 23, 59).getTime(), now)).toBe("Yesterday");
    expect(day_group_label(new Date(2025, 2, 30, 0, 0).getTime(), now)).toBe("Yesterday");
    expect(day_group_label(new Date(2025, 0, 6, 9, 0).getTime(), now, "en-US")).toBe("Mon, Jan 6, 2025");
  });
  it("searches the texts and the stored codes", () => {
    const e = { id: "1", timestamp_ms: 0, profile_name: "Default", language: "hi-IN", tone: "casual", output_mode: "", prompt_template: "", transcript_native: "namaste", status: "no_voice", kind: "selection" };
    for (const q of ["hi-in", "CASUAL", "no voice", "typed", " namaste "]) expect(matches_history_search(e, q)).toBe(true);
    expect(matches_history_search(e, "dictation")).toBe(false);
  });
  it("names languages and shortens instructions at 180 characters", () => {
    expect([language_label(""), language_label("auto"), language_label("zh-CN"), language_label("xx")]).toEqual(["Automatic", "Automatic", "Chinese (Mandarin)", "xx"]);
    expect(instructions_preview("a".repeat(180))).toEqual({ text: "a".repeat(180), cut: false });
    expect(instructions_preview(`${"a".repeat(179)} b`)).toEqual({ text: `${"a".repeat(179)}…`, cut: true });
  });
  it("a device list's signature ignores order and names, not the default", () => {
    const a = { id: "A", name: "A", is_default: true };
    const b = { id: "B", name: "B", is_default: false };
    expect(device_list_signature([a, b])).toBe(device_list_signature([b, { ...a, name: "renamed" }]));
    expect(device_list_signature([a, b])).not.toBe(device_list_signature([{ ...a, is_default: false }, { ...b, is_default: true }]));
  });
});
