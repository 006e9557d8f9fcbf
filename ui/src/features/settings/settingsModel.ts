// The settings page's rules without the page: which table key holds which store field, how the
// table is read back into the store, what Save builds and writes (the trading password only in
// protected form), and the texts of the connection test and the password change.
import type { Settings } from '../../lib/store';

export type PageLang = 'zh' | 'en';

/** Store field and table key, in the order the table is read and written. */
export const SETTING_KEYS: ReadonlyArray<readonly [keyof Settings, string]> = [
  ['mt5Path', 'mt5_path'],
  ['apiUrl', 'api_url'],
  ['wsUrl', 'ws_url'],
  ['defaultLlm', 'default_llm'],
  ['mt5Login', 'mt5_login'],
  ['mt5Password', 'mt5_password'],
  ['mt5Server', 'mt5_server'],
];

/** The form's field names are the table keys. */
export type SettingsForm = Partial<Record<string, string | undefined>>;

export interface SettingsTable {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
}

export interface SecretBox {
  protect(text: string): Promise<string>;
  unprotect(text: string): Promise<string>;
}

/** Fields whose empty value on Save keeps the store's current one. */
const KEEP_WHEN_EMPTY = new Set<keyof Settings>(['apiUrl', 'wsUrl', 'defaultLlm']);
/** Fields that keep the store's value on read-back when the table has none; the account empties. */
const KEEP_ON_READ = new Set<keyof Settings>(['mt5Path', 'apiUrl', 'wsUrl', 'defaultLlm']);

export interface ReadBack {
  /** The merged settings, or null when the table holds none of the seven keys. */
  settings: Settings | null;
  /** Keys whose stored value could not be read (the protected password that no longer opens). */
  unreadable: string[];
}

/**
 * Reads the seven keys back: a non-empty value is taken (the password unprotected); the three
 * address and model fields otherwise keep the store's values, the account fields become empty.
 */
export async function readBack(table: SettingsTable, box: SecretBox, current: Settings): Promise<ReadBack> {
  const taken: Partial<Settings> = {};
  const unreadable: string[] = [];
  for (const [field, key] of SETTING_KEYS) {
    const value = await table.get(key);
    if (value === null || value === undefined || value === '') continue;
    if (field === 'mt5Password') {
      try {
        taken.mt5Password = await box.unprotect(value);
      } catch {
        unreadable.push(key);
      }
      continue;
    }
    taken[field] = value;
  }
  if (Object.keys(taken).length === 0 && unreadable.length === 0) return { settings: null, unreadable };
  const merged = { ...current };
  for (const [field] of SETTING_KEYS) {
    const v = taken[field];
    merged[field] = (v ?? (KEEP_ON_READ.has(field) ? current[field] : '')) as never;
  }
  return { settings: merged, unreadable };
}

/** The settings that Save stores, from the form and the store's current values. */
export function settingsFromForm(form: SettingsForm, current: Settings): Settings {
  const out = { ...current };
  for (const [field, key] of SETTING_KEYS) {
    const v = form[key] ?? '';
    out[field] = (v === '' && KEEP_WHEN_EMPTY.has(field) ? current[field] : v) as never;
  }
  return out;
}

/** The form's values for given settings. */
export function formFromSettings(settings: Settings): SettingsForm {
  const out: SettingsForm = {};
  for (const [field, key] of SETTING_KEYS) out[key] = (settings[field] as string | undefined) ?? '';
  return out;
}

/**
 * Writes the given fields to the table, the password protected (an empty password is stored as
 * an empty text). Every key is tried; the keys that could not be written are returned.
 */
export async function writeTable(
  table: SettingsTable,
  box: SecretBox,
  settings: Partial<Settings>,
  log: (...args: unknown[]) => void = console.error,
): Promise<string[]> {
  const failed: string[] = [];
  for (const [field, key] of SETTING_KEYS) {
    if (!(field in settings)) continue;
    const value = (settings[field] as string | undefined) ?? '';
    try {
      const stored = field === 'mt5Password' && value !== '' ? await box.protect(value) : value;
      await table.set(key, stored);
    } catch (e) {
      log('持久化设置到数据库失败:', key, e);
      failed.push(key);
    }
  }
  return failed;
}

/** The three account fields, emptied (Clear account). */
export const EMPTY_ACCOUNT: Pick<Settings, 'mt5Login' | 'mt5Password' | 'mt5Server'> = {
  mt5Login: '',
  mt5Password: '',
  mt5Server: '',
};

export interface ConnectionReply {
  connected?: boolean;
  terminal_type?: string | null;
  mode?: string | null;
}

/** The toast after a connection test that got a reply. */
export function connectionToast(reply: ConnectionReply, lang: PageLang): { ok: boolean; text: string } {
  if (!reply.connected) return { ok: false, text: lang === 'zh' ? 'MT5连接失败' : 'MT5 connection failed' };
  const type = reply.terminal_type || 'MT5';
  const mode = reply.mode === 'portable' ? 'Portable' : lang === 'zh' ? '标准模式' : 'Standard';
  return { ok: true, text: lang === 'zh' ? `${type}连接成功 (${mode})` : `${type} connected (${mode})` };
}

/**
 * What is wrong with a cloud address typed into the settings, or null when it is good (an empty
 * field keeps the saved address). The REST address is http(s), the WebSocket's ws(s).
 */
export function addressProblem(text: string | undefined, kind: 'api' | 'ws', lang: PageLang): string | null {
  const value = (text ?? '').trim();
  if (value === '') return null;
  const schemes = kind === 'api' ? ['http:', 'https:'] : ['ws:', 'wss:'];
  const example = kind === 'api' ? 'http://host:8000' : 'ws://host:8002/ws';
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return lang === 'zh' ? `地址无效，应形如 ${example}` : `Not a valid address: write it like ${example}`;
  }
  if (!schemes.includes(url.protocol) || url.hostname === '')
    return lang === 'zh'
      ? `地址须以 ${schemes.map((p) => `${p}//`).join(' 或 ')} 开头并含主机名，如 ${example}`
      : `The address must start with ${schemes.map((p) => `${p}//`).join(' or ')} and name a host, like ${example}`;
  if (url.search || url.hash) return lang === 'zh' ? '地址不能含查询参数或 #' : 'The address cannot hold a query or #';
  return null;
}

/** Whether a change-password failure means the current password was wrong. */
export function isWrongCurrentPassword(error: unknown): boolean {
  // The server marks this failure with its own code; a reply without one is read by its text.
  const code = error && typeof error === 'object' ? (error as { code?: unknown }).code : undefined;
  if (code === WRONG_CURRENT_PASSWORD) return true;
  if (typeof code === 'number' && code >= 1000) return false;
  let text = '';
  if (error instanceof Error) text = error.message;
  else if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    text = (error as { message: string }).message;
  } else if (error !== null && error !== undefined) text = String(error);
  const lower = text.toLowerCase();
  return text.includes('401') || lower.includes('wrong') || lower.includes('incorrect') || text.includes('密码');
}

/** The cloud server's code for a wrong current password. */
export const WRONG_CURRENT_PASSWORD = 1002;

/** The bilingual texts of the page that the language tables do not hold. */
export function pick(lang: PageLang, zh: string, en: string): string {
  return lang === 'zh' ? zh : en;
}
