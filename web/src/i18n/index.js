// The finished dictionaries: en and zh as written, and fr a copy of en with
// its French texts on top.
import {TarsenI18nSources} from './sources.js';
import './en.js';
import './zh.js';
import './clusters.js';
import './settings.js';
import './operations.js';
import './nodes.js';

const TarsenI18n = {
  frenchTexts: {
    tabs: ['Clusters de calcul', 'Gestion du système', 'Paramètres'],
    overview: 'Aperçu',
    imageManagement: "Dépôts d'images",
    computePlanner: 'Planificateur de calcul',
    settings: 'Paramètres',
    projectManagement: 'Projets',
    basicSettings: 'Paramètres de base',
    imageSources: "Copie d'images",
    language: 'Langue',
    theme: 'Thème',
    timezone: 'Fuseau horaire',
    light: 'Clair',
    dark: 'Sombre',
    refresh: 'Actualiser',
    signOut: 'Se déconnecter',
    totalItems: 'Total : {n}',
    previousPage: 'Page précédente',
    nextPage: 'Page suivante',
    login: 'Se connecter',
    daemonUnreachable: 'Le démon est injoignable. La console réessaie.',
    daemonFailed: 'Le démon a répondu par une erreur ({status}). La console réessaie.',
  },
  build() {
    const en = {...TarsenI18nSources.en};
    const zh = {...TarsenI18nSources.zh};
    const fr = {...en, ...this.frenchTexts};
    return {en, zh, fr};
  },
};

export {TarsenI18n};
