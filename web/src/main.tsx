import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme.css";
import { windowLabel } from "./ipc";
import { SMALL_WINDOWS } from "./names";
import WindowRouter from "./WindowRouter";

// The page starts here in every window. No window offers the browser's context
// menu, text fields included.
window.addEventListener("contextmenu", (e) => e.preventDefault(), { capture: true });

const label = windowLabel();
document.documentElement.classList.toggle("small-window", SMALL_WINDOWS.includes(label));

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <WindowRouter label={label} />
    </StrictMode>,
  );
}
