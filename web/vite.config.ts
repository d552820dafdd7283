import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The web font service's two hosts are settings of the build; the page draws with
// the system fonts when the service cannot be reached.
const fontCss = process.env.VOXKITE_FONT_CSS_ORIGIN ?? "https://fonts.googleapis.com";
const fontFiles = process.env.VOXKITE_FONT_FILES_ORIGIN ?? "https://fonts.gstatic.com";

export default defineConfig({
  base: "/",
  plugins: [
    react(),
    {
      name: "voxkite-font-origins",
      transformIndexHtml: (html) =>
        html.replaceAll("%FONT_CSS_ORIGIN%", fontCss).replaceAll("%FONT_FILES_ORIGIN%", fontFiles),
    },
  ],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    target: "es2022",
    rollupOptions: {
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
  },
});
