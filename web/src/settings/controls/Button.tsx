import type { ButtonHTMLAttributes, ReactNode } from "react";
import { cx } from "./floating";

type Props = ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: "primary" | "plain" | "danger" | "link";
  /** Shows the spinner before the text; a busy button keeps full opacity while disabled. */
  busy?: boolean;
  children: ReactNode;
};

const VARIANT = { primary: "btn-primary", plain: "btn", danger: "btn btn-danger", link: "link-btn" } as const;

/** The one button of the settings pages, in its four looks. */
export default function Button({ variant = "plain", busy = false, className, children, type = "button", ...rest }: Props) {
  return (
    <button type={type} className={cx(VARIANT[variant], busy && "btn--busy", className)} aria-busy={busy || undefined} {...rest}>
      {busy && <span className="btn-spinner" aria-hidden="true" />}
      {children}
    </button>
  );
}
