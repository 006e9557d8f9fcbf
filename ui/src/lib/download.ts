// Downloads of generated text (a .set, a .mq5, a CSV): a Blob address clicked through an
// <a download>. In the program's window the shell asks where to save (and before replacing a
// file), writes the file and then sends "download-finished" for that address; the promise
// settles with that word, so a toast can follow the save and name the place.
import type { NativeEvent } from './bridge';
import { toast } from './feedback';

export interface DownloadOutcome {
  /** "browser": outside the program's window, where the browser saves on its own. */
  status: 'saved' | 'cancelled' | 'failed' | 'browser';
  /** The saved file's full path (when saved). */
  path: string | null;
  /** The failure's text (when failed). */
  error: string | null;
}

interface DownloadFinished {
  url: string;
  status: 'saved' | 'cancelled' | 'failed';
  path: string | null;
  error: string | null;
}

export function downloadText(fileName: string, text: string, mime = 'text/plain'): Promise<DownloadOutcome> {
  const type = mime.includes('charset') ? mime : `${mime};charset=utf-8`;
  const url = URL.createObjectURL(new Blob([text], { type }));
  const ipc = typeof window === 'undefined' ? undefined : window.__QUORVEX_IPC__;
  const outcome = new Promise<DownloadOutcome>((resolve) => {
    if (!ipc) {
      resolve({ status: 'browser', path: null, error: null });
      return;
    }
    const id = ipc.listen('download-finished', (e: NativeEvent) => {
      const done = e.payload as DownloadFinished;
      if (!done || done.url !== url) return;
      ipc.unlisten('download-finished', id);
      resolve({ status: done.status, path: done.path ?? null, error: done.error ?? null });
    });
  });
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.rel = 'noopener';
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has taken its copy once the click has been handled.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
  return outcome;
}

/**
 * The toast of a finished download, shown once the save dialog has closed: success naming the
 * saved file, nothing for a cancelled dialog, the failure's own text when the save failed.
 */
export function toastDownload(outcome: DownloadOutcome, texts: { success: string; failed: string }): void {
  if (outcome.status === 'cancelled') return;
  if (outcome.status === 'failed') return void toast.error(outcome.error || texts.failed);
  toast.success(outcome.path ? `${texts.success}: ${outcome.path}` : texts.success);
}
