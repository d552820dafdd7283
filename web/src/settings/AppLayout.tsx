import { useState } from "react";
import BrandLogo from "../brand/BrandLogo";
import type { SessionInfo } from "../commands";
import { dragRegion } from "../ipc";
import AccountPanel from "./account/AccountPanel";
import { account_display_name, account_initials } from "./account/authText";
import HoverTooltip from "./controls/HoverTooltip";
import { cx } from "./controls/floating";
import { ConfigIcon, HistoryIcon, ModesIcon, SidebarIcon } from "./icons";
import MicLabel from "./MicLabel";
import { PAGES, type PageId } from "./pages";

export const NAV_ITEMS = [
  { id: "modes", label: "Modes", Icon: ModesIcon },
  { id: "configuration", label: "Configuration", Icon: ConfigIcon },
  { id: "history", label: "History", Icon: HistoryIcon },
] as const;

type Props = {
  cloudMode: boolean;
  session: SessionInfo;
  devTools: boolean;
  onSessionChange: () => void;
  onNoticeDismiss: () => void;
};

function AccountNavEntry({ email, active, collapsed, onOpen }: { email: string | null; active: boolean; collapsed: boolean; onOpen: () => void }) {
  const name = email ? account_display_name(email) : "Account";
  const tip = email ?? "Account";
  return (
    <HoverTooltip text={tip} className="hover-tooltip-anchor--fill">
      <button
        type="button"
        className={cx("app-nav-chip", active && "is-active")}
        aria-current={active ? "page" : undefined}
        aria-label={collapsed ? tip : undefined}
        onClick={onOpen}
      >
        <span className="app-nav-chip-avatar" aria-hidden="true">
          {account_initials(email)}
        </span>
        {!collapsed && (
          <span className="app-nav-chip-copy">
            <span className="app-nav-chip-name">{name}</span>
          </span>
        )}
      </button>
    </HoverTooltip>
  );
}

/** Navigation at the left, the chosen page at the right; pages stay mounted once opened. */
export default function AppLayout({ cloudMode, session, devTools, onSessionChange, onNoticeDismiss }: Props) {
  const [page, setPage] = useState<PageId>("modes");
  const [mounted, setMounted] = useState<ReadonlySet<PageId>>(() => new Set<PageId>(["modes"]));
  const [collapsed, setCollapsed] = useState(false);

  const open = (id: PageId) => {
    setPage(id);
    setMounted((m) => (m.has(id) ? m : new Set(m).add(id)));
  };
  const toggleLabel = collapsed ? "Expand sidebar" : "Collapse sidebar";
  const email = typeof session.email === "string" && session.email !== "" ? session.email : null;

  const tab = (id: PageId) => {
    if (!mounted.has(id)) return null;
    let body = null;
    if (id === "account") {
      body = (
        <AccountPanel
          initialSession={cloudMode && session.logged_in ? session : null}
          onSessionChange={onSessionChange}
          onExternalNoticeDismiss={onNoticeDismiss}
        />
      );
    } else {
      const Page = PAGES[id];
      body = Page ? <Page devTools={devTools} active={page === id} /> : null;
    }
    return (
      <div key={id} className="app-tab" data-page={id} hidden={page !== id}>
        {body}
      </div>
    );
  };

  return (
    <div className={cx("app", collapsed && "app--nav-collapsed")}>
      <nav className="app-nav" aria-label="Settings">
        {!collapsed && (
          <div className="app-nav-top">
            <span className="app-nav-brand">
              <BrandLogo height={40} />
            </span>
          </div>
        )}
        {NAV_ITEMS.map(({ id, label, Icon }) => (
          <button
            key={id}
            type="button"
            className={cx("app-nav-item", page === id && "is-active")}
            aria-current={page === id ? "page" : undefined}
            aria-label={label}
            onClick={() => open(id)}
          >
            <span className="app-nav-item-icon">
              <Icon />
            </span>
            {!collapsed && <span className="app-nav-item-label">{label}</span>}
          </button>
        ))}
        {cloudMode && <AccountNavEntry email={email} active={page === "account"} collapsed={collapsed} onOpen={() => open("account")} />}
      </nav>
      <main className="app-content">
        <div className="app-content-top" {...dragRegion}>
          <HoverTooltip text={toggleLabel}>
            <button
              type="button"
              className="app-nav-toggle"
              aria-label={toggleLabel}
              aria-expanded={!collapsed}
              onClick={() => setCollapsed((c) => !c)}
            >
              <SidebarIcon collapsed={collapsed} />
            </button>
          </HoverTooltip>
          <MicLabel onOpen={() => open("configuration")} />
        </div>
        {(["modes", "configuration", "history", "account"] as const).map(tab)}
      </main>
    </div>
  );
}
