// Settings of the build that the page reads (vite.config.ts fills them in).
interface ImportMetaEnv {
  readonly VOXKITE_FONT_CSS_ORIGIN: string;
  readonly VOXKITE_FONT_FILES_ORIGIN: string;
  readonly VOXKITE_SITE_URL: string;
  readonly VOXKITE_AUTH_SENDER_EMAIL: string;
  readonly VOXKITE_SUPPORT_EMAIL: string;
}
