import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import * as names from "../src/names";

// The page's sources, read as text: the names the page shares with the core must
// be spelled in one place each, or a rename leaves a stale copy behind.
const src = join(__dirname, "..", "src");
function sources(dir: string): { file: string; text: string }[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const p = join(dir, d.name);
    if (d.isDirectory()) return sources(p);
    return /\.(ts|tsx)$/.test(d.name) ? [{ file: relative(src, p), text: readFileSync(p, "utf8") }] : [];
  });
}
const files = sources(src);

describe("shared names", () => {
  it("only the commands module calls a command by name", () => {
    const callers = files.filter((f) => /\binvoke\s*[<(]/.test(f.text)).map((f) => f.file);
    expect(callers.sort()).toEqual(["commands.ts", "ipc.ts"]);
  });

  it("each command name is written once in the commands module", () => {
    const text = files.find((f) => f.file === "commands.ts")!.text;
    const called = [...text.matchAll(/invoke<[^>]*>\("([a-z_]+)"/g)].map((m) => m[1]);
    expect(called.length).toBeGreaterThan(30);
    expect(new Set(called).size).toBe(called.length);
  });

  it("event names and window labels are spelled only in names.ts", () => {
    const values = (Object.values(names) as unknown[]).filter((v): v is string => typeof v === "string");
    for (const f of files) {
      if (f.file === "names.ts") continue;
      for (const v of values) expect(f.text.includes(`"${v}"`), `${v} in ${f.file}`).toBe(false);
    }
  });
});
