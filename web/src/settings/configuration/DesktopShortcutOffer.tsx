import { useEffect, useState } from "react";
import { add_desktop_toggle_shortcut, desktop_toggle_shortcut, type DesktopShortcutOffer as Offer } from "../../commands";
import { error_text } from "../account/authText";
import Button from "../controls/Button";

/**
 * On a desktop whose keys reach VoxKite only in X11 windows (GNOME before 48), the
 * toggle can still come from the desktop itself: a custom shortcut that runs the
 * command shown here. It is added only when the user clicks.
 */
export default function DesktopShortcutOffer() {
  const [offer, setOffer] = useState<Offer | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    // An older core without the command offers nothing.
    desktop_toggle_shortcut().then(
      (o) => live && setOffer(o),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  if (!offer?.offered) return null;
  const add = async () => {
    setBusy(true);
    setError(null);
    try {
      setOffer(await add_desktop_toggle_shortcut());
    } catch (err) {
      setError(error_text(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="desktop-shortcut-offer">
      <p>
        On this GNOME desktop the shortcuts above work while an X11 window has the focus. A GNOME keyboard shortcut
        starts and stops dictation everywhere; it runs:
      </p>
      <code className="desktop-shortcut-command">{offer.command}</code>
      <p>Push to Talk is not available from such a shortcut: GNOME runs it when the key goes down only.</p>
      {offer.added ? (
        <p className="desktop-shortcut-added">
          Added to GNOME's shortcuts with your Toggle recording key. Change it in Settings, Keyboard, Custom Shortcuts.
        </p>
      ) : (
        <Button onClick={() => void add()} busy={busy} disabled={busy}>
          Add to GNOME shortcuts
        </Button>
      )}
      {error && <p className="shortcut-recorder-error">{error}</p>}
    </div>
  );
}
