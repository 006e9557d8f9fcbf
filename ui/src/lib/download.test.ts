import { afterEach, describe, expect, it, vi } from 'vitest';
import { downloadText, toastDownload } from './download';
import { toast } from './feedback';
import { installMockBridge, uninstallMockBridge } from '../testing/mockBridge';

afterEach(() => {
  vi.restoreAllMocks();
  uninstallMockBridge();
});

describe('downloadText', () => {
  it('clicks a hidden download link to a UTF-8 Blob of the text and removes it', async () => {
    const blobs: Blob[] = [];
    (URL as any).createObjectURL ??= () => '';
    (URL as any).revokeObjectURL ??= () => undefined;
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b: Blob | MediaSource) => {
      blobs.push(b as Blob);
      return 'blob:quorvex://localhost/1';
    });
    const clicked: { name: string; href: string; inDocument: boolean }[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ name: this.download, href: this.href, inDocument: document.body.contains(this) });
    });
    downloadText('MyEA_EURUSD_20260101_optimized.set', 'Lots=0.1\n中文=1');
    expect(clicked).toEqual([{ name: 'MyEA_EURUSD_20260101_optimized.set', href: 'blob:quorvex://localhost/1', inDocument: true }]);
    expect(document.querySelectorAll('a[download]')).toHaveLength(0);
    expect(blobs[0].type).toBe('text/plain;charset=utf-8');
    const text = await new Promise<string>((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.readAsText(blobs[0]);
    });
    expect(text).toBe('Lots=0.1\n中文=1');
    downloadText('a.csv', 'x', 'text/csv;charset=utf-8');
    expect(blobs[1].type).toBe('text/csv;charset=utf-8');
  });

  it('settles with the shell\'s word on that download: where it was saved, or that it was not', async () => {
    let next = 0;
    (URL as any).createObjectURL ??= () => '';
    (URL as any).revokeObjectURL ??= () => undefined;
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:quorvex://localhost/${++next}`);
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => undefined);
    const bridge = installMockBridge();
    const first = downloadText('a.set', 'x');
    const second = downloadText('b.set', 'y');
    let settled = false;
    void first.then(() => (settled = true));
    // Another download's word, then nothing yet for this one.
    bridge.emit('download-finished', { url: 'blob:quorvex://localhost/2', status: 'cancelled', path: null, error: null });
    await Promise.resolve();
    expect(settled).toBe(false);
    expect(await second).toEqual({ status: 'cancelled', path: null, error: null });
    bridge.emit('download-finished', { url: 'blob:quorvex://localhost/1', status: 'saved', path: '/home/u/a.set', error: null });
    expect(await first).toEqual({ status: 'saved', path: '/home/u/a.set', error: null });
    // Outside the program's window the browser saves on its own.
    uninstallMockBridge();
    expect(await downloadText('c.csv', 'z')).toEqual({ status: 'browser', path: null, error: null });
  });
});

describe('toastDownload', () => {
  it.each([
    [{ status: 'saved', path: '/home/u/MyEA.set', error: null }, 'success', 'Success: /home/u/MyEA.set'],
    [{ status: 'browser', path: null, error: null }, 'success', 'Success'],
    [{ status: 'failed', path: null, error: 'disk full' }, 'error', 'disk full'],
    [{ status: 'failed', path: null, error: null }, 'error', 'Failed'],
  ] as const)('%o shows a %s toast "%s"', (outcome, kind, text) => {
    const success = vi.spyOn(toast, 'success').mockImplementation(() => undefined);
    const error = vi.spyOn(toast, 'error').mockImplementation(() => undefined);
    toastDownload(outcome, { success: 'Success', failed: 'Failed' });
    expect((kind === 'success' ? success : error).mock.calls).toEqual([[text]]);
    expect((kind === 'success' ? error : success).mock.calls).toEqual([]);
  });

  it('says nothing when the save dialog was cancelled', () => {
    const success = vi.spyOn(toast, 'success').mockImplementation(() => undefined);
    const error = vi.spyOn(toast, 'error').mockImplementation(() => undefined);
    toastDownload({ status: 'cancelled', path: null, error: null }, { success: 'Success', failed: 'Failed' });
    expect(success).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
  });
});
