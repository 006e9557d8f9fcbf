// Removing a task from here and from the cloud, the same way from the run monitor and the list.
import { apiClient, ApiError } from './api/client';
import { failureText, toast } from './feedback';
import { LocalDbClient } from './native/localStore';
import { syncService } from './sync/SyncService';
import type { LocalTask } from './types';

/**
 * The cloud half of Retry and Delete: a missing copy (404) is fine, other failures are told.
 * True when the cloud side is done.
 */
export async function cloudStep(call: () => Promise<unknown>, what: string, fallback: string): Promise<boolean> {
  try {
    await call();
    return true;
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return true;
    toast.warning(`${what}: ${failureText(e, fallback)}`);
    return false;
  }
}

/**
 * Deletes a task's cloud copy and then the task here. A cloud copy that is already gone (404) or
 * out of reach (offline) does not keep the local task: the failure is told, the task deleted.
 * False when the local delete failed.
 */
export async function deleteTaskEverywhere(
  task: Pick<LocalTask, 'id' | 'cloud_id'>,
  cloudFailedText: string,
  fallback: string,
): Promise<boolean> {
  if (task.cloud_id !== null && task.cloud_id !== undefined) {
    const cloudId = task.cloud_id;
    // Signed out, a cloud request would only meet the expired-login path.
    let gone = false;
    if (apiClient.getToken()) gone = await cloudStep(() => apiClient.deleteTask(cloudId), cloudFailedText, fallback);
    else toast.warning(cloudFailedText);
    // The copy left behind is deleted by the next synchronisation, which meanwhile does not
    // bring it back down.
    if (!gone) await syncService.addPendingCloudDelete(cloudId).catch(() => undefined);
  }
  try {
    await LocalDbClient.deleteTask(task.id);
    return true;
  } catch (e) {
    toast.error(failureText(e, fallback));
    return false;
  }
}
