import { describe, expect, it } from "vitest";
import { closes_on_escape, read_update_state } from "../src/update/updateState";

const state = (phase: string, showOk = false) => read_update_state({ phase, showOk })!;

describe("the update dialog's Escape key", () => {
  it.each([
    ["ready", false, true],
    ["ready", true, true],
    ["error", true, false],
    ["up_to_date", true, false],
    ["available", false, false],
    ["downloading", false, false],
    ["extracting", false, false],
    ["checking", false, false],
  ])("in %s (showOk %s) closes: %s", (phase, showOk, closes) => {
    expect(closes_on_escape(state(phase, showOk))).toBe(closes);
  });
});
