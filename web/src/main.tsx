import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";

// The page starts here in every window; the views are drawn by the router.
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(<StrictMode>{null}</StrictMode>);
}
