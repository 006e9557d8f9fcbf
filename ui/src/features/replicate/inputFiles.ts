// Rules for the files the replication page reads: which are taken as `.set` text, and how big
// each kind may be.

export const MAX_SET_BYTES = 1 << 20;
export const MAX_LOG_BYTES = 5 << 20;
export const MAX_IMAGE_BYTES = 5 << 20;

/** The refusal of a file over its kind's limit, in `text` ("{size}" and "{max}" in MB), or null. */
export function sizeError(kind: 'set' | 'log' | 'image', bytes: number, text = '文件过大（{size} MB，最大 {max} MB）'): string | null {
  const limit = kind === 'set' ? MAX_SET_BYTES : kind === 'log' ? MAX_LOG_BYTES : MAX_IMAGE_BYTES;
  return bytes > limit ? text.replace('{size}', (bytes / 1048576).toFixed(1)).replace('{max}', String(limit / 1048576)) : null;
}

export type SetFileKind = 'set' | 'try-text';

/** A name ending in ".set" exactly is a `.set` file; anything else is tried as text. */
export function setFileKind(name: string): SetFileKind {
  return name.endsWith('.set') ? 'set' : 'try-text';
}

/**
 * Whether the text of a file that is not named ".set" reads as `.set` inputs: not empty, holds
 * "=", and is not a compiled binary (which, read as text, holds NUL characters).
 */
export function looksLikeSetText(text: string): boolean {
  return text !== '' && text.includes('=') && !text.includes('\0');
}

/** The `.mq5` download's name. */
export function mq5FileName(eaName: string | null | undefined): string {
  const base = (eaName || 'ReplicatedEA').replace(/[\\/:*?"<>|\0]/g, '_');
  return `${base}.mq5`;
}
