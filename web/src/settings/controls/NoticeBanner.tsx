import { useEffect, useRef } from "react";
import { notice_duration_ms } from "./placement";

export type Notice = { kind: "success" | "error"; message: string };

type Props = { notice: Notice | null; onDismiss: () => void };

/** The result of the last operation, at the top of a page; a success goes away by itself. */
export default function NoticeBanner({ notice, onDismiss }: Props) {
  const banner = useRef<HTMLDivElement>(null);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;

  // Every new notice is brought into view: a focused field further down would keep
  // the column scrolled away from it.
  useEffect(() => {
    if (!notice) return;
    const column = banner.current?.closest(".app-content");
    const focused = document.activeElement;
    if (column && focused instanceof HTMLElement && column.contains(focused) && !banner.current?.contains(focused)) {
      focused.blur();
    }
    const toTop = () => column?.scrollTo({ top: 0 });
    toTop();
    const frame = requestAnimationFrame(toTop);
    const timer = notice.kind === "success" ? window.setTimeout(() => dismiss.current(), notice_duration_ms(notice.message)) : 0;
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
    };
  }, [notice]);

  if (!notice) return null;
  return (
    <div ref={banner} className={`save-notice save-notice--${notice.kind}`} role="status" aria-live="polite">
      {/* A paragraph, not a bare span: the web view's accessibility tree gives a status
          region's text to a screen reader only through a child of its own. */}
      <p className="save-notice-text">{notice.message}</p>
    </div>
  );
}
