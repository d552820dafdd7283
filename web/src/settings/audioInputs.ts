// The page's view of the microphones: one poller per page load asks the core for
// the device list when the core says the devices changed, on window focus, when the
// page becomes visible again and, as a safety net, every second while it is visible
// (a hidden settings window costs nothing), and announces a real change through two
// DOM events on the window.
import { list_audio_input_devices, type AudioInputDevice } from "../commands";
import { listen } from "../ipc";
import { DOM_EVENT_AUDIO_INPUTS_CHANGED, DOM_EVENT_MIC_LABEL_REFRESH, EVENT_AUDIO_INPUTS_CHANGED } from "../names";

export const POLL_INTERVAL_MS = 1000;

let started = false;
let lastSignature = "";

/** Only the ids and which one is the default count: a reordered list is no change. */
export function device_list_signature(devices: readonly AudioInputDevice[]): string {
  return devices
    .map((d) => `${d.id}\t${d.is_default ? "1" : "0"}`)
    .sort()
    .join("\n");
}

function readDevices(raw: unknown): AudioInputDevice[] {
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((d) =>
    d && typeof d === "object" && typeof d.id === "string"
      ? [{ id: d.id, name: typeof d.name === "string" ? d.name : d.id, is_default: d.is_default === true }]
      : [],
  );
}

export function request_mic_label_refresh(): void {
  window.dispatchEvent(new Event(DOM_EVENT_MIC_LABEL_REFRESH));
}

/** One poll now; resolves to the list (a failed call is an empty list). */
export async function refresh_audio_inputs(): Promise<AudioInputDevice[]> {
  let devices: AudioInputDevice[];
  try {
    devices = readDevices(await list_audio_input_devices());
  } catch {
    devices = [];
  }
  const signature = device_list_signature(devices);
  if (signature !== lastSignature) {
    lastSignature = signature;
    window.dispatchEvent(new CustomEvent(DOM_EVENT_AUDIO_INPUTS_CHANGED, { detail: devices }));
    request_mic_label_refresh();
  }
  return devices;
}

/** Starts the poller once per page load; it runs as long as the page does. */
export function poll_audio_inputs(): void {
  if (started) return;
  started = true;
  const poll = () => void refresh_audio_inputs();
  poll();
  const changes = listen<unknown>(EVENT_AUDIO_INPUTS_CHANGED, poll);
  changes.ready.then((ok) => ok || console.error("[voxkite] audio-inputs listen failed"));
  let timer = 0;
  const follow = () => {
    const visible = document.visibilityState === "visible";
    if (visible && timer === 0) {
      timer = window.setInterval(poll, POLL_INTERVAL_MS);
    } else if (!visible && timer !== 0) {
      window.clearInterval(timer);
      timer = 0;
    }
  };
  follow();
  window.addEventListener("focus", poll);
  document.addEventListener("visibilitychange", () => {
    follow();
    if (document.visibilityState === "visible") poll();
  });
}
