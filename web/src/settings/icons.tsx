// The settings window's small line and glyph drawings.

export function ModesIcon() {
  return (
    <svg className="app-nav-icon app-nav-icon--modes" viewBox="0 0 20 20" width="18" height="18" aria-hidden="true">
      <rect x="2" y="2" width="16" height="16" rx="3.5" fill="currentColor" />
      <path d="M10 6v8M6 10h8" stroke="#fff" strokeWidth="1.8" strokeLinecap="round" />
    </svg>
  );
}

export function ConfigIcon() {
  return (
    <svg className="app-nav-icon app-nav-icon--config" viewBox="0 0 20 20" width="18" height="18" aria-hidden="true">
      <path
        fill="currentColor"
        fillRule="evenodd"
        d="M8.6 1.5h2.8l.45 2.3c.5.18.96.45 1.38.78l2.2-.78 1.4 2.42-1.76 1.53a5.6 5.6 0 0 1 0 1.6l1.76 1.53-1.4 2.42-2.2-.78c-.42.33-.88.6-1.38.78l-.45 2.3H8.6l-.45-2.3a5.5 5.5 0 0 1-1.38-.78l-2.2.78-1.4-2.42 1.76-1.53a5.6 5.6 0 0 1 0-1.6L3.17 6.22l1.4-2.42 2.2.78c.42-.33.88-.6 1.38-.78zM10 12.6a2.6 2.6 0 1 0 0-5.2 2.6 2.6 0 0 0 0 5.2z"
        transform="translate(0 1)"
      />
    </svg>
  );
}

export function HistoryIcon() {
  return (
    <svg className="app-nav-icon app-nav-icon--history" viewBox="0 0 20 20" width="18" height="18" aria-hidden="true">
      <circle cx="10" cy="10" r="8" fill="currentColor" />
      <path d="M10 5.5V10l3 2" stroke="#fff" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" fill="none" />
    </svg>
  );
}

export function SidebarIcon({ collapsed }: { collapsed: boolean }) {
  return (
    <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.6">
      <rect x="1.5" y="2.5" width="13" height="11" rx="2" />
      <path d="M5 2.5v11" />
      <path d={collapsed ? "M9 6l2 2-2 2" : "M11 6L9 8l2 2"} strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function MicIcon() {
  return (
    <svg className="app-mic-label-icon" viewBox="0 0 14 14" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.3">
      <rect x="4.5" y="1" width="5" height="8" rx="2.5" />
      <path d="M2.5 7a4.5 4.5 0 0 0 9 0M7 11.5V13M5 13h4" strokeLinecap="round" />
    </svg>
  );
}
