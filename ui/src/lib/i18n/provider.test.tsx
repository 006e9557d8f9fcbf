import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { LANG_KEY, LanguageProvider, useLanguage } from '.';

function Probe() {
  const { lang, t, setLang } = useLanguage();
  return (
    <button type="button" onClick={() => setLang(lang === 'zh' ? 'en' : 'zh')}>
      {lang}:{t.nav.logout}
    </button>
  );
}

describe('LanguageProvider', () => {
  it.each([
    [null, 'zh:退出登录'],
    ['en', 'en:Logout'],
    ['zh', 'zh:退出登录'],
    ['fr', 'zh:退出登录'],
  ])('starts from stored %s', (value, shown) => {
    if (value !== null) window.localStorage.setItem(LANG_KEY, value);
    render(
      <LanguageProvider>
        <Probe />
      </LanguageProvider>,
    );
    expect(screen.getByRole('button')).toHaveTextContent(shown);
  });

  it('stores the chosen language', () => {
    render(
      <LanguageProvider>
        <Probe />
      </LanguageProvider>,
    );
    act(() => screen.getByRole('button').click());
    expect(screen.getByRole('button')).toHaveTextContent('en:Logout');
    expect(window.localStorage.getItem(LANG_KEY)).toBe('en');
  });

  it('outside the provider gives Chinese', () => {
    render(<Probe />);
    expect(screen.getByRole('button')).toHaveTextContent('zh:退出登录');
  });
});
