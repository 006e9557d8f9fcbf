// Vitest set-up: DOM matchers, the browser APIs jsdom lacks and Ant Design needs, and a clean
// local storage and page interface before every test. Files of plain logic run without a DOM
// (`// @vitest-environment node`, which spares them building one): they get only the resets.
import { afterEach, beforeEach } from 'vitest';
// Only the registry of the feedback instances: a test file that never shows a toast does not
// load the component library.
import { setFeedbackApis } from '../lib/feedbackApis';
import { uninstallMockBridge } from './mockBridge';

// After a test, a toast that a still-pending promise of it raises goes nowhere: the library's
// static toasts would start a React root of their own outside the test's clean-up.
const silent = new Proxy({}, { get: () => () => undefined }) as any;

const dom = typeof window !== 'undefined';
let cleanup = (): void => undefined;

if (dom) {
  await import('@testing-library/jest-dom/vitest');
  const testingLibrary = await import('@testing-library/react');
  cleanup = testingLibrary.cleanup;
  // Renders of the component library are slow in jsdom on a busy machine: a wait for what must
  // come only calls it missing after a hang, never because the machine is slow or busy.
  testingLibrary.configure({ asyncUtilTimeout: 120_000 });

  if (!window.matchMedia) {
    window.matchMedia = (query: string) =>
      ({
        matches: false,
        media: query,
        onchange: null,
        addListener: () => undefined,
        removeListener: () => undefined,
        addEventListener: () => undefined,
        removeEventListener: () => undefined,
        dispatchEvent: () => false,
      }) as MediaQueryList;
  }

  if (!('ResizeObserver' in window)) {
    (window as any).ResizeObserver = class {
      observe() {}
      unobserve() {}
      disconnect() {}
    };
  }

  // Ant Design measures scroll bars through getComputedStyle with a pseudo element, which jsdom
  // does not implement.
  const computed = window.getComputedStyle;
  window.getComputedStyle = (element: Element) => computed(element);
}

beforeEach(() => {
  if (dom) window.localStorage.clear();
});

afterEach(() => {
  cleanup();
  setFeedbackApis(silent, silent);
  if (dom) uninstallMockBridge();
});
