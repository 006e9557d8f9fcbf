// Build of the pages that the program embeds (/index.html and its files under /assets/), and the
// unit-test set-up of Vitest.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };
// The program's version as the native build names it; package.json's when built on its own.
const version = process.env.QUORVEX_VERSION || pkg.version;

const REACT = /[\\/]node_modules[\\/](react|react-dom|scheduler|react-router|react-router-dom|@remix-run[\\/]router)[\\/]/;
const ANTD_ROOT = /[\\/]node_modules[\\/](antd|@ant-design[\\/][^\\/]+|rc-[^\\/]+|@rc-component[\\/][^\\/]+)[\\/]/;

type ModuleInfo = { importers: readonly string[] } | null;

export default defineConfig({
  plugins: [react()],
  base: '/',
  define: { __APP_VERSION__: JSON.stringify(version) },
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    // The web view is a current WebKit; no legacy transforms are needed.
    target: 'es2022',
    assetsDir: 'assets',
    cssCodeSplit: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        // Three scripts: the program's code with its smaller libraries, React with the router,
        // and Ant Design with its icons. A library module that Ant Design uses goes with it, so
        // the Ant Design script never imports from the program's own.
        manualChunks(id: string, { getModuleInfo }: { getModuleInfo: (id: string) => ModuleInfo }) {
          if (REACT.test(id)) return 'react-vendor';
          if (!id.includes('node_modules')) return undefined;
          const seen = new Set<string>();
          const usedByAntd = (m: string): boolean => {
            if (ANTD_ROOT.test(m)) return true;
            if (seen.has(m) || !m.includes('node_modules')) return false;
            seen.add(m);
            return (getModuleInfo(m)?.importers ?? []).some(usedByAntd);
          };
          return usedByAntd(id) ? 'antd-vendor' : undefined;
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/testing/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    css: false,
    // A hang's bound: each test's waits may last up to the set-up's two minutes.
    testTimeout: 600_000,
  },
});
