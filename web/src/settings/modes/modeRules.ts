// The modes page's own rules: the limits of a mode's texts, how a mode read from
// the core is completed, and the names new modes get.
import type { ModeCatalogEntry, Profile } from "../../commands";
import { cut_utf16 } from "../textCut";

export const NAME_MAX = 50;
export const PROMPT_MAX = 10_000;

/** Cut to a length counted as the text fields count (UTF-16 code units), keeping surrogate pairs whole. */
export const cut = cut_utf16;

const text = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);

/** A mode as the page holds it: every field present, the texts within their limits. */
export function read_profile(raw: unknown): Profile {
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  return {
    id: text(r.id),
    name: cut(text(r.name), NAME_MAX),
    kind: text(r.kind) || "custom",
    catalog_slug: text(r.catalog_slug),
    stt_provider: text(r.stt_provider),
    stt_model: text(r.stt_model),
    language: text(r.language),
    output_mode: text(r.output_mode) || "same_language",
    llm_provider: text(r.llm_provider),
    llm_model: text(r.llm_model),
    temperature: num(r.temperature, 0.3),
    max_tokens: num(r.max_tokens, 1024),
    prompt_template: cut(text(r.prompt_template), PROMPT_MAX),
    tone: text(r.tone),
  };
}

const WORDS = ["Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten"];
const SUFFIX = new RegExp(`\\s+(?:${WORDS.join("|")}|[0-9]+)$`, "i");

/** A name no other mode has: "Custom", "Custom Two" … "Custom Ten", "Custom 11" … */
export function unique_mode_name(wanted: string, modes: readonly { name: string }[], now = Date.now()): string {
  const taken = new Set(modes.map((m) => m.name.trim().toLowerCase()).filter((n) => n !== ""));
  let base = wanted.trim() || "Custom";
  base = base.replace(SUFFIX, "").trim() || "Custom";
  base = cut(base, NAME_MAX);
  if (!taken.has(base.toLowerCase())) return base;
  for (let n = 2; n <= 99; n++) {
    const suffix = n <= 10 ? ` ${WORDS[n - 2]}` : ` ${n}`;
    const candidate = cut(cut(base, Math.max(1, NAME_MAX - suffix.length)) + suffix, NAME_MAX);
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
  return cut(`${base} ${now}`, NAME_MAX);
}

const NEW_MODE = {
  id: "",
  stt_provider: "elevenlabs",
  stt_model: "scribe_v1",
  language: "auto",
  output_mode: "same_language",
  llm_provider: "openai",
  llm_model: "gpt-4.1",
  temperature: 0.3,
  max_tokens: 1024,
};

/** A new mode from the add menu: blank custom, or a copy of a catalog entry. */
export function new_mode(entry: ModeCatalogEntry | null, modes: readonly { name: string }[]): Profile {
  if (!entry) {
    return { ...NEW_MODE, name: unique_mode_name("Custom", modes), kind: "custom", catalog_slug: "", prompt_template: "", tone: "professional" };
  }
  return {
    ...NEW_MODE,
    name: unique_mode_name(text(entry.name), modes),
    kind: "system",
    catalog_slug: text(entry.slug),
    prompt_template: cut(text(entry.prompt_template), PROMPT_MAX),
    tone: text(entry.default_tone),
  };
}

/** The catalog in its order of display (equal places keep the service's order). */
export function sorted_catalog(raw: unknown): ModeCatalogEntry[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((e) => e && typeof e === "object")
    .map((e, i) => ({ e: e as ModeCatalogEntry, i }))
    .sort((a, b) => num(a.e.sort_order, 0) - num(b.e.sort_order, 0) || a.i - b.i)
    .map(({ e }) => e);
}
