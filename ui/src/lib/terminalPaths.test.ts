// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { isSafeNamePart, joinFolder, presetFilePath, separatorOf } from './terminalPaths';

describe('terminal paths', () => {
  it.each([
    ['/home/u/mt5', '/'],
    ['C:\\MT5', '\\'],
    ['C:/MT5', '\\'],
    ['relative\\dir', '\\'],
    ['odd\\name/inside', '/'],
  ])('%s joins with %s', (folder, sep) => {
    expect(separatorOf(folder)).toBe(sep);
  });

  it('does not double a trailing separator', () => {
    expect(joinFolder('/opt/mt5/', 'MQL5', 'Presets')).toBe('/opt/mt5/MQL5/Presets');
    expect(joinFolder('D:\\Trading\\MT5\\', 'presets')).toBe('D:\\Trading\\MT5\\presets');
  });

  it.each([
    ['/opt/mt5', 'MT5', { ok: true, path: '/opt/mt5/MQL5/Presets/Trend_EURUSD_optimized.set' }],
    ['/opt/mt4', 'MT4', { ok: true, path: '/opt/mt4/presets/Trend_EURUSD_optimized.set' }],
    ['D:\\MT4', 'MT4', { ok: true, path: 'D:\\MT4\\presets\\Trend_EURUSD_optimized.set' }],
    ['', 'MT5', { ok: false, error: '请先在设置中配置MT5路径' }],
  ] as const)('presets file under %s (%s)', (folder, type, want) => {
    expect(presetFilePath(folder, type, 'Trend', 'EURUSD', '_optimized.set')).toEqual(want);
  });

  it.each(['..', '../x', 'a/b', 'a\\b', 'C:evil', '', '.'])('refuses the name part %j', (name) => {
    expect(isSafeNamePart(name)).toBe(false);
    expect(presetFilePath('/opt/mt5', 'MT5', name, 'EURUSD', '.set').ok).toBe(false);
  });

  it.each(['Trend', 'EURUSD.m', 'XAU-USD', '均线EA'])('keeps the name part %j', (name) => {
    expect(isSafeNamePart(name)).toBe(true);
  });
});
