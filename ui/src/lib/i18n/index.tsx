// The two page languages: the tables, the provider that holds the chosen one ("quorvex-lang")
// and the hook pages read texts through.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { en } from './en';
import { zh, type LanguageTable } from './zh';

export type Lang = 'zh' | 'en';
export type { LanguageTable };

export const languageTables: Record<Lang, LanguageTable> = { zh, en };

export const LANG_KEY = 'quorvex-lang';

export interface LanguageValue {
  lang: Lang;
  t: LanguageTable;
  setLang: (lang: Lang) => void;
}

export const LanguageContext = createContext<LanguageValue>({ lang: 'zh', t: zh, setLang: () => undefined });

/** The stored language when it is exactly "zh" or "en"; "zh" otherwise or when storage fails. */
export function storedLang(): Lang {
  try {
    const value = window.localStorage.getItem(LANG_KEY);
    return value === 'en' || value === 'zh' ? value : 'zh';
  } catch {
    return 'zh';
  }
}

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [lang, setLangState] = useState<Lang>(storedLang);
  const setLang = useCallback((next: Lang) => {
    setLangState(next);
    try {
      window.localStorage.setItem(LANG_KEY, next);
    } catch {
      // Storage refused: the language still applies for this page's life.
    }
  }, []);
  const value = useMemo(() => ({ lang, t: languageTables[lang], setLang }), [lang, setLang]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageValue {
  return useContext(LanguageContext);
}
