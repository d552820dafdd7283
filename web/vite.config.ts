import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, loadEnv, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The web font service's two hosts are settings of the build: set
// VOXKITE_FONT_CSS_ORIGIN / VOXKITE_FONT_FILES_ORIGIN in the environment or a
// .env file. index.html refers to them as %VOXKITE_FONT_..._ORIGIN%. The page
// draws with the system fonts when the service cannot be reached.
export const FONT_ORIGIN_DEFAULTS = {
  VOXKITE_FONT_CSS_ORIGIN: "https://fonts.googleapis.com",
  VOXKITE_FONT_FILES_ORIGIN: "https://fonts.gstatic.com",
};

// The account screens' addresses, settings of the build in the same way. The site
// is only a fallback: the core reports the one it was built with.
export const ACCOUNT_DEFAULTS = {
  VOXKITE_SITE_URL: "https://voxkite.app",
  VOXKITE_AUTH_SENDER_EMAIL: "noreply@voxkite.app",
  VOXKITE_SUPPORT_EMAIL: "support@voxkite.app",
};

// The application icon, shown by the update dialog. Emitted here so that it is
// part of every build with its content hash; a view importing the same file
// later yields the same single asset.
function applicationIcon(): Plugin {
  const file = fileURLToPath(new URL("../icons/128x128@2x.png", import.meta.url));
  return {
    name: "voxkite-application-icon",
    apply: "build",
    buildStart() {
      this.addWatchFile(file);
      this.emitFile({ type: "asset", name: "128x128@2x.png", source: readFileSync(file) });
    },
  };
}

export default defineConfig(({ mode }) => {
  const env = { ...FONT_ORIGIN_DEFAULTS, ...ACCOUNT_DEFAULTS, ...loadEnv(mode, process.cwd(), "VOXKITE_") };
  const define: Record<string, string> = {};
  for (const key of Object.keys(FONT_ORIGIN_DEFAULTS) as (keyof typeof FONT_ORIGIN_DEFAULTS)[]) {
    define[`import.meta.env.${key}`] = JSON.stringify(env[key].replace(/\/+$/, ""));
  }
  for (const key of Object.keys(ACCOUNT_DEFAULTS) as (keyof typeof ACCOUNT_DEFAULTS)[]) {
    define[`import.meta.env.${key}`] = JSON.stringify(env[key]);
  }
  return {
    base: "/",
    plugins: [react(), applicationIcon()],
    define,
    build: {
      outDir: "dist",
      emptyOutDir: true,
      assetsInlineLimit: 0,
      modulePreload: false,
      target: "es2022",
      rolldownOptions: {
        output: {
          hashCharacters: "hex",
          entryFileNames: "assets/[name]-[hash:8].js",
          chunkFileNames: "assets/[name]-[hash:8].js",
          assetFileNames: "assets/[name]-[hash:8][extname]",
        },
      },
    },
    test: {
      include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
      testTimeout: 60_000,
    },
  };
});
