import type { ComponentType } from "react";

export type PageId = "modes" | "configuration" | "history" | "account";

/** What every page of the settings window is given by the frame. */
export interface PageProps {
  devTools: boolean;
  /** True while the page is the one shown (the history page reloads when it becomes so). */
  active: boolean;
}

/**
 * The pages the frame draws, by navigation id. A page that is not built yet is
 * simply absent, and its tab shows nothing.
 */
export const PAGES: Partial<Record<Exclude<PageId, "account">, ComponentType<PageProps>>> = {};
