// The market's data: the built-in templates (with the category list) and the community's shared
// ones, each in the pages' one loading shape, so a server that cannot be reached is said.
import { apiClient } from '../../../lib/api/client';
import { useLoad } from '../../../lib/useLoad';
import { communityOnly, type Template } from '../templateModel';

const listOf = (data: unknown): Template[] => (Array.isArray(data) ? (data as Template[]) : []);

export interface BuiltinTemplates {
  templates: Template[];
  categories: string[];
}

export function useBuiltinTemplates(category: string | undefined) {
  return useLoad<BuiltinTemplates>(async () => {
    const [list, cats] = await Promise.all([apiClient.getBuiltinTemplates(category), apiClient.getTemplateCategories()]);
    return { templates: listOf(list?.data), categories: Array.isArray(cats?.data) ? (cats.data as string[]) : [] };
  }, [category]);
}

/** The shared templates (the built-ins the server lists among them left out); none asked for while signed out. */
export function useCommunityTemplates(category: string | undefined, signedIn: boolean) {
  return useLoad<Template[]>(
    async () =>
      signedIn
        ? communityOnly(listOf((await apiClient.getMarketTemplates({ category, sort: 'popular', limit: 50 }))?.data))
        : [],
    [category, signedIn],
  );
}
