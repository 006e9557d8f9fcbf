// The scheduled tasks of the signed-in account, in the pages' one loading shape; none asked for
// while signed out.
import { apiClient } from '../../../lib/api/client';
import { useLoad } from '../../../lib/useLoad';

export function useSchedules<T>(signedIn: boolean) {
  return useLoad<T[]>(async () => {
    if (!signedIn) return [];
    const reply = await apiClient.getScheduledTasks();
    return Array.isArray(reply?.data) ? (reply.data as T[]) : [];
  }, [signedIn]);
}
