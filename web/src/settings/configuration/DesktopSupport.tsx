import { useEffect, useState } from "react";
import { session_facility_report, type FacilityRoad, type SessionFacilityReport } from "../../commands";
import { SettingsSection } from "../controls/SettingsSection";
import "./desktop-support.css";

const TITLES: Record<string, string> = {
  shortcuts: "Keyboard shortcuts",
  push_to_talk: "Push to Talk",
  paste_keys: "Pasting",
  clipboard: "Clipboard",
  focus: "The window in front",
};

/** The rows worth showing: what works only in part or not at all on this desktop. */
export function facilities_to_show(report: SessionFacilityReport | null | undefined): FacilityRoad[] {
  if (!report || !Array.isArray(report.facilities)) return [];
  return report.facilities.filter((f) => f && (f.state === "limited" || f.state === "absent") && typeof f.note === "string");
}

// A remedy names commands to bind: the parts after "command " / "exec " read best as code.
function Remedy({ text }: { text: string }) {
  const parts = text.split(/('[^']*'|\/[^\s]+VoxKite[^\s]*|VoxKite) (--[a-z-]+)/);
  const out = [];
  for (let i = 0; i < parts.length; i++) {
    if (i % 3 === 1) {
      out.push(<code key={i}>{`${parts[i]} ${parts[i + 1]}`}</code>);
      i++;
    } else if (parts[i]) {
      out.push(<span key={i}>{parts[i]}</span>);
    }
  }
  return <p className="desktop-support-remedy">{out}</p>;
}

/** What does not work on this desktop (a Wayland session, most often) and what the user can do. */
export default function DesktopSupport() {
  const [report, setReport] = useState<SessionFacilityReport | null>(null);
  useEffect(() => {
    let live = true;
    // An older core has no such command: nothing to show then.
    session_facility_report()
      .then((r) => live && setReport(r))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  const rows = facilities_to_show(report);
  if (!report || rows.length === 0) return null;
  return (
    <SettingsSection
      title="On this desktop"
      description={`This is a ${report.session} session. Some things work differently here:`}
    >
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
