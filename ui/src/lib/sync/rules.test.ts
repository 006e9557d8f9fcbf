// @vitest-environment node
// The PATCH body and change detection for the stored "no best yet" profit.
import { describe, expect, it } from 'vitest';
import { changedSinceSync, diffLocalToCloud, type CloudTask, type SyncLocalTask } from './rules';

const NO_BEST = -1.7976931348623157e308;

const local = (best_profit: number | null): SyncLocalTask =>
  ({ id: 1, cloud_id: 7, name: 't', status: 'completed', progress: 100, current_iteration: 3, best_profit }) as SyncLocalTask;
const cloud = (best_profit: number | null): CloudTask =>
  ({ id: 7, name: 't', status: 'completed', progress: 100, current_iteration: 3, best_profit }) as CloudTask;

describe('best profit that is not a figure', () => {
  it('is sent to the cloud as null, never as the marker', () => {
    expect(diffLocalToCloud(local(NO_BEST), cloud(10)).best_profit).toBeNull();
    expect(diffLocalToCloud(local(NO_BEST), cloud(null))).not.toHaveProperty('best_profit');
    expect(diffLocalToCloud(local(42), cloud(null)).best_profit).toBe(42);
  });

  it('does not count as a local change against a cloud copy without a best', () => {
    expect(changedSinceSync(local(NO_BEST), cloud(null))).toBe(false);
    expect(changedSinceSync(local(42), cloud(null))).toBe(true);
  });
});
