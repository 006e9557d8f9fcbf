// Build of the pages that the program embeds: /index.html and its files under /assets/.
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    // The web view is a current WebKit; no legacy transforms are needed.
    target: 'es2022',
    assetsDir: 'assets',
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        // The React libraries go into their own script, preloaded beside the page code.
        manualChunks(id: string) {
          if (/[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/.test(id)) return 'react-vendor';
          return undefined;
        },
      },
    },
  },
});
