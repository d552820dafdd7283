import { useState } from "react";
import { useEvent } from "../ipc";
import { EVENT_CAPSULE_PHASE } from "../names";
import "./capsule.css";

export const CAPSULE_WAVE_BARS = 5;
export const CAPSULE_DOTS = 3;

type CapsulePhasePayload = { phase?: unknown };

/**
 * The recording capsule. It shows the last phase the core sent; the stylesheet
 * draws any phase it does not know as the idle pill.
 */
export default function CapsuleOverlay() {
  const [phase, setPhase] = useState("idle");
  useEvent<CapsulePhasePayload>(EVENT_CAPSULE_PHASE, (p) => {
    setPhase(typeof p?.phase === "string" ? p.phase : "idle");
  });
  return (
    <div className="overlay-root">
      <div className="capsule" role="status" aria-live="polite" data-phase={phase}>
        <div className="capsule-wave" aria-hidden="true">
          {Array.from({ length: CAPSULE_WAVE_BARS }, (_, n) => (
            <span key={n} className="capsule-bar" style={{ animationDelay: `${n * 0.08}s` }} />
          ))}
        </div>
        <div className="capsule-dots" aria-hidden="true">
          {Array.from({ length: CAPSULE_DOTS }, (_, n) => (
            <span key={n} className="capsule-dot" style={{ animationDelay: `${n * 0.16}s` }} />
          ))}
        </div>
      </div>
    </div>
  );
}
