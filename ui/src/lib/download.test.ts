import { afterEach, describe, expect, it, vi } from 'vitest';
import { downloadText } from './download';

afterEach(() => vi.restoreAllMocks());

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
});
