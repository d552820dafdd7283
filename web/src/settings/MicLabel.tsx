import { useEffect, useState } from "react";
import { get_input_device_label } from "../commands";
import { DOM_EVENT_AUDIO_INPUTS_CHANGED, DOM_EVENT_MIC_LABEL_REFRESH } from "../names";
import { poll_audio_inputs } from "./audioInputs";
import { MicIcon } from "./icons";

const FALLBACK = "System default";

/** The microphone in use, at the top right; a click leads to where it is chosen. */
export default function MicLabel({ onOpen }: { onOpen: () => void }) {
  const [label, setLabel] = useState("Microphone");
  useEffect(() => {
    let live = true;
    const load = () =>
      get_input_device_label().then(
        (l) => live && setLabel(typeof l === "string" && l.trim() !== "" ? l.trim() : FALLBACK),
        () => live && setLabel(FALLBACK),
      );
    poll_audio_inputs();
    void load();
    window.addEventListener(DOM_EVENT_MIC_LABEL_REFRESH, load);
    window.addEventListener(DOM_EVENT_AUDIO_INPUTS_CHANGED, load);
    return () => {
      live = false;
      window.removeEventListener(DOM_EVENT_MIC_LABEL_REFRESH, load);
      window.removeEventListener(DOM_EVENT_AUDIO_INPUTS_CHANGED, load);
    };
  }, []);
  return (
    <button
      type="button"
      className="app-mic-label"
      title="Open Configuration to change microphone"
      aria-label={`Microphone: ${label}. Open Configuration to change.`}
      onClick={onOpen}
    >
      <MicIcon />
      <span className="app-mic-label-text">{label}</span>
    </button>
  );
}
