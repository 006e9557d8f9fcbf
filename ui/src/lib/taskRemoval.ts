// Removing a task from here and from the cloud, the same way from the run monitor and the list.
import { apiClient, ApiError } from './api/client';
import { failureText, toast } from './feedback';
import { LocalDbClient } from './native/localStore';
import type { LocalTask } from './types';

/** The cloud half of Retry and Delete: a missing copy (404) is fine, other failures are told. */
export async function cloudStep(call: () => Promise<unknown>, what: string, fallback: string): Promise<void> {
  try {
    await call();
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return;
    toast.warning(`${what}: ${failureText(e, fallback)}`);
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
    if (apiClient.getToken()) await cloudStep(() => apiClient.deleteTask(cloudId), cloudFailedText, fallback);
    else toast.warning(cloudFailedText);
  }
  try {
    await LocalDbClient.deleteTask(task.id);
    return true;
  } catch (e) {
    toast.error(failureText(e, fallback));
    return false;
  }
}
