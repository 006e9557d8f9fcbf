// The template dialog's data: the built-in templates of the chosen category and, when asked for,
// the user's own ones, in the pages' one loading shape, so a server that cannot be reached is
// said rather than "no templates".
import { apiClient } from '../../../lib/api/client';
import { useLoad } from '../../../lib/useLoad';
import type { StrategyTemplate } from '../taskForm';

export interface TemplateChoices {
  builtin: StrategyTemplate[];
  own: StrategyTemplate[];
}

const listOf = (reply: { data?: unknown } | null | undefined): StrategyTemplate[] =>
  Array.isArray(reply?.data) ? (reply.data as StrategyTemplate[]) : [];

/** `withOwn`: also the user's own templates (forked from the market or saved); only for a signed-in user. */
export function useTemplateChoices(category: string | undefined, withOwn: boolean) {
  return useLoad<TemplateChoices>(async () => {
    const [builtin, own] = await Promise.all([
      apiClient.getBuiltinTemplates(category).then(listOf),
      withOwn ? apiClient.getTemplates().then(listOf) : Promise.resolve([]),
    ]);
    return { builtin, own };
  }, [category, withOwn]);
}
