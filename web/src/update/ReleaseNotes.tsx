import { Fragment } from "react";
import { keepMouse } from "../ipc";
import { parse_release_notes, render_notes_inline } from "./releaseNotes";

function Inline({ text }: { text: string }) {
  return (
    <>
      {render_notes_inline(text).map((s, i) =>
        s.kind === "bold" ? (
          <strong key={i}>{s.text}</strong>
        ) : s.kind === "code" ? (
          <code key={i}>{s.text}</code>
        ) : (
          <Fragment key={i}>{s.text}</Fragment>
        ),
      )}
    </>
  );
}

/** The notes box: scrolls, takes the keyboard focus, and its text can be selected. */
export default function ReleaseNotes({ notes, version }: { notes: string; version: string }) {
  const blocks = parse_release_notes(notes);
  return (
    <div className="upd-notes" tabIndex={0} {...keepMouse}>
      {blocks.length === 0 ? (
        <p className="upd-notes-empty">
          {version !== "" ? `Release notes for VoxKite ${version} aren't available.` : "Release notes aren't available."}
        </p>
      ) : (
        blocks.map((b, i) =>
          b.kind === "heading" ? (
            <h3 key={i}>
              <Inline text={b.text} />
            </h3>
          ) : b.kind === "list" ? (
            <ul key={i}>
              {b.items.map((item, j) => (
                <li key={j}>
                  <Inline text={item} />
                </li>
              ))}
            </ul>
          ) : (
            <p key={i}>
              <Inline text={b.text} />
            </p>
          ),
        )
      )}
    </div>
  );
}
