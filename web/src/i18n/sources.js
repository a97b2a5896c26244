// The dictionaries, one object per language; en.js and zh.js fill them.

const TarsenI18nSources = {en: {}, zh: {}};

export {TarsenI18nSources};
