// Paths that the pages build for files in the terminal's folders or in a folder the user
// picked: joined with the separator the folder itself uses, and file names made from EA names
// or symbols that cannot leave their folder.

export type TerminalType = 'MT5' | 'MT4';

/** "\" for a folder written the Windows way (a drive, or backslashes only), else "/". */
export function separatorOf(folder: string): '\\' | '/' {
  if (/^[A-Za-z]:/.test(folder) || (folder.includes('\\') && !folder.includes('/'))) return '\\';
  return '/';
}

/** `folder` joined with `parts`, one separator between each (none doubled after a trailing one). */
export function joinFolder(folder: string, ...parts: string[]): string {
  const sep = separatorOf(folder);
  let out = folder;
  for (const part of parts) {
    if (out !== '' && !out.endsWith('/') && !out.endsWith('\\')) out += sep;
    out += part;
  }
  return out;
}

/**
 * Whether `name` (an EA name or a symbol put into a file name) keeps the file in its folder:
 * no separator, no drive, not "." or "..", not empty.
 */
export function isSafeNamePart(name: string): boolean {
  if (name.trim() === '' || name === '.' || name === '..') return false;
  return !/[\\/]/.test(name) && !/^[A-Za-z]:/.test(name) && !name.includes('\0');
}

/** The presets folder of a terminal: "MQL5/Presets" for MetaTrader 5, "presets" for 4. */
export function presetsFolder(mt5Path: string, type: TerminalType): string {
  return type === 'MT4' ? joinFolder(mt5Path, 'presets') : joinFolder(mt5Path, 'MQL5', 'Presets');
}

export type PathResult = { ok: true; path: string } | { ok: false; error: string };

/** A `.set` file in the terminal's presets folder named `${ea}_${symbol}${suffix}`. */
export function presetFilePath(mt5Path: string, type: TerminalType, ea: string, symbol: string, suffix: string): PathResult {
  if (mt5Path.trim() === '') return { ok: false, error: '请先在设置中配置MT5路径' };
  if (!isSafeNamePart(ea) || !isSafeNamePart(symbol)) return { ok: false, error: 'EA名称或品种包含非法路径' };
  return { ok: true, path: joinFolder(presetsFolder(mt5Path, type), `${ea}_${symbol}${suffix}`) };
}
