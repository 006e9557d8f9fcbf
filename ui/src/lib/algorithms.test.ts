// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { algorithmLabel, algorithmOptions, algorithmShortName } from './algorithms';
import { languageTables } from './i18n';

describe('algorithm names', () => {
  it.each([
    ['genetic', 'zh', '遗传算法'],
    ['pso', 'en', 'Particle swarm (PSO)'],
    ['annealing', 'en', 'annealing'],
  ] as const)('%s in %s is %s', (name, lang, text) => expect(algorithmLabel(name, languageTables[lang])).toBe(text));

  it.each([
    ['genetic', 'GA'],
    ['pso', 'PSO'],
    [null, 'PSO'],
  ])('the short name of %s is %s', (name, short) => expect(algorithmShortName(name)).toBe(short));

  it('offers every algorithm once, in the chosen language', () => {
    expect(algorithmOptions(languageTables.en).map((o) => o.value)).toEqual(['genetic', 'pso']);
  });
});
