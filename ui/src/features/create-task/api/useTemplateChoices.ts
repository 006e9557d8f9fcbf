// The template dialog's data: the templates of the chosen category, in the pages' one loading
// shape, so a server that cannot be reached is said rather than "no templates".
import { apiClient } from '../../../lib/api/client';
import { useLoad } from '../../../lib/useLoad';
import type { StrategyTemplate } from '../taskForm';

export function useTemplateChoices(category: string | undefined) {
  return useLoad<StrategyTemplate[]>(async () => {
    const reply = await apiClient.getBuiltinTemplates(category);
    return Array.isArray(reply?.data) ? (reply.data as StrategyTemplate[]) : [];
  }, [category]);
}
