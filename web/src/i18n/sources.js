'use strict';
// The dictionaries, one object per language; en.js and zh.js fill them.
TarsenModules.define(['TarsenI18nSources'], () => {
  const TarsenI18nSources = {en: {}, zh: {}};

  return {TarsenI18nSources};
});
