import { afterEach, describe, expect, it } from 'vitest';
import { followPageVisibility, HIDDEN_ATTRIBUTE } from './pageVisibility';

let state: DocumentVisibilityState = 'visible';
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });

function change(next: DocumentVisibilityState) {
  state = next;
  document.dispatchEvent(new Event('visibilitychange'));
}

afterEach(() => {
  state = 'visible';
  document.documentElement.removeAttribute(HIDDEN_ATTRIBUTE);
});

describe('page visibility mark', () => {
  it('follows the page hidden and shown again, from the state at the start', () => {
    state = 'hidden';
    const stop = followPageVisibility();
    expect(document.documentElement.hasAttribute(HIDDEN_ATTRIBUTE)).toBe(true);
    change('visible');
    expect(document.documentElement.hasAttribute(HIDDEN_ATTRIBUTE)).toBe(false);
    change('hidden');
    expect(document.documentElement.hasAttribute(HIDDEN_ATTRIBUTE)).toBe(true);
    stop();
    change('visible');
    expect(document.documentElement.hasAttribute(HIDDEN_ATTRIBUTE)).toBe(true);
  });
});
