import type { ComponentType } from "react";
import ConfigurationPage from "./configuration/ConfigurationPage";
import HistoryPage from "./history/HistoryPage";
import ModesPage from "./modes/ModesPage";

export type PageId = "modes" | "configuration" | "history" | "account";

/** What every page of the settings window is given by the frame. */
export interface PageProps {
  devTools: boolean;
  /** True while the page is the one shown (the history page reloads when it becomes so). */
  active: boolean;
}

/** The pages the frame draws, by navigation id (the account page is the frame's own). */
export const PAGES: Record<Exclude<PageId, "account">, ComponentType<PageProps>> = {
  modes: ModesPage,
  configuration: ConfigurationPage,
  history: HistoryPage,
};
