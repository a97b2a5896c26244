// A Lucide icon drawn by Vue from the library's icon data, so that no element
// Vue owns is ever replaced behind its back.
import * as Vue from 'vue';
import * as lucide from 'lucide';

import {TarsenComponents} from './registry.js';

TarsenComponents.LucideIcon = {
  name: 'LucideIcon',
  props: {
    name: {type: String, required: true},
    size: {type: [Number, String], default: 16},
    strokeWidth: {type: [Number, String], default: 2},
  },
  setup(props) {
    const pascal = (name) => String(name).split('-').map((p) => (p ? p[0].toUpperCase() + p.slice(1) : '')).join('');
    return () => {
      const node = lucide.icons[pascal(props.name)];
      const children = Array.isArray(node) ? node.map(([tag, attrs]) => Vue.h(tag, {...attrs})) : [];
      return Vue.h('svg', {
        xmlns: 'http://www.w3.org/2000/svg',
        width: props.size,
        height: props.size,
        viewBox: '0 0 24 24',
        fill: 'none',
        stroke: 'currentColor',
        'stroke-width': props.strokeWidth,
        'stroke-linecap': 'round',
        'stroke-linejoin': 'round',
        class: ['lucide', `lucide-${props.name}`],
        'aria-hidden': 'true',
      }, children);
    };
  },
};
