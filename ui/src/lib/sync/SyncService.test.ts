// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../store';
import { SyncService } from './SyncService';

describe('automatic synchronisation follows the sign-in', () => {
  const services: SyncService[] = [];
  afterEach(() => services.forEach((s) => s.stopAutoSync()));

  it('starts at page start with a remembered sign-in, stops at logout, starts again at the next sign-in', () => {
    useAppStore.setState({ token: 'remembered' });
    const service = new SyncService();
    services.push(service);
    const download = vi.spyOn(service, 'syncFromCloud').mockResolvedValue(0);
    service.followSignIn();
    expect(service.isAutoSyncing()).toBe(true);
    expect(download).toHaveBeenCalledTimes(1);
    useAppStore.setState({ token: null });
    expect(service.isAutoSyncing()).toBe(false);
    useAppStore.setState({ token: 'fresh' });
    expect(service.isAutoSyncing()).toBe(true);
  });

  it('stays idle without a sign-in', () => {
    useAppStore.setState({ token: null });
    const service = new SyncService();
    services.push(service);
    service.followSignIn();
    expect(service.isAutoSyncing()).toBe(false);
  });
});
