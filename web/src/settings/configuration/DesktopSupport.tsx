import { useCallback, useEffect, useRef, useState } from "react";
import { session_facility_report, type FacilityRoad, type SessionFacilityReport } from "../../commands";
import { useEvent } from "../../ipc";
import { EVENT_DESKTOP_CHANGED } from "../../names";
import { SettingsSection } from "../controls/SettingsSection";
import "./desktop-support.css";

const TITLES: Record<string, string> = {
  shortcuts: "Keyboard shortcuts",
  push_to_talk: "Push to Talk",
  paste_keys: "Pasting",
  clipboard: "Clipboard",
  focus: "The window in front",
  tray_menu: "VoxKite's menu",
};

/** The rows worth showing: what works only in part or not at all on this desktop. */
export function facilities_to_show(report: SessionFacilityReport | null | undefined): FacilityRoad[] {
  if (!report || !Array.isArray(report.facilities)) return [];
  return report.facilities.filter((f) => f && (f.state === "limited" || f.state === "absent") && typeof f.note === "string");
}

/** Text and the commands in it: the core writes each command between backticks. */
export function remedy_parts(text: string): { command: boolean; text: string }[] {
  return text
    .split(/`([^`]*)`/)
    .map((t, i) => ({ command: i % 2 === 1, text: t.trim() }))
    .filter((p) => p.text);
}

async function copy_text(text: string, from: HTMLElement | null): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // The web view may refuse the asynchronous clipboard: the selection's copy below.
  }
  if (!from) return false;
  const range = document.createRange();
  range.selectNodeContents(from);
  const selection = window.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
  const done = document.execCommand("copy");
  selection?.removeAllRanges();
  return done;
}

/** A command to type or paste: one block, broken only between words, with a Copy button. */
function CommandBlock({ text }: { text: string }) {
  const code = useRef<HTMLElement>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = window.setTimeout(() => setCopied(false), 2000);
    return () => window.clearTimeout(t);
  }, [copied]);
  return (
    <div className="desktop-support-command">
      <code ref={code}>{text}</code>
      <button
        type="button"
        className="desktop-support-copy"
        aria-label={`Copy ${text}`}
        onClick={() => void copy_text(text, code.current).then(setCopied)}
      >
        {copied ? "Copied" : "Copy"}
      </button>
    </div>
  );
}

function Remedy({ text }: { text: string }) {
  return (
    <div className="desktop-support-remedy">
      {remedy_parts(text).map((p, i) =>
        p.command ? <CommandBlock key={i} text={p.text} /> : <p key={i}>{p.text}</p>,
      )}
    </div>
  );
}

/**
 * What does not work on this desktop (a Wayland session, most often) and what the
 * user can do. Read again whenever the core says it changed: a consent given or
 * refused, a portal gone or back, a tray host that came or went.
 */
export default function DesktopSupport() {
  const [report, setReport] = useState<SessionFacilityReport | null>(null);
  const asked = useRef(0);
  const live = useRef(true);
  const read = useCallback(() => {
    const n = ++asked.current;
    // An older core has no such command: nothing to show then.
    session_facility_report()
      .then((r) => live.current && n === asked.current && setReport(r))
      .catch(() => {});
  }, []);
  useEvent(EVENT_DESKTOP_CHANGED, read);
  useEffect(() => {
    live.current = true;
    read();
    return () => {
      live.current = false;
    };
  }, [read]);
  const rows = facilities_to_show(report);
  if (!report || rows.length === 0) return null;
  const where = typeof report.desktop === "string" && report.desktop ? report.desktop : "this desktop";
  return (
    <SettingsSection title="On this desktop" description={`On ${where}, some things work differently:`}>
      <ul className="desktop-support" aria-label="What works differently on this desktop">
        {rows.map((f) => (
          <li key={f.facility} className={`desktop-support-item desktop-support-item--${f.state}`}>
            <p className="desktop-support-title">
              <strong>{TITLES[f.facility] ?? f.facility}</strong>
              <span className="desktop-support-state">{f.state === "absent" ? "Not available" : "Works in part"}</span>
            </p>
            <p className="desktop-support-note">{f.note}</p>
            {f.remedy && <Remedy text={f.remedy} />}
          </li>
        ))}
      </ul>
    </SettingsSection>
  );
}
