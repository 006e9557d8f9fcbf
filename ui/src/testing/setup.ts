// Vitest set-up: DOM matchers, the browser APIs jsdom lacks and Ant Design needs, and a clean
// local storage and page interface before every test.
import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';
import { uninstallMockBridge } from './mockBridge';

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

beforeEach(() => {
  window.localStorage.clear();
});

afterEach(() => {
  cleanup();
  uninstallMockBridge();
});
