// A recorded command in a table cell or a card: at most three lines, the
// whole of it on "Show more" (scrolling past a screenful), and a "Copy"
// button that copies all of it.
import * as Vue from 'vue';

import {notify} from '../lib/shell_api.js';
import {TarsenUtil} from '../lib/util.js';
import {TarsenComponents} from './registry.js';

TarsenComponents.CommandText = {
  name: 'CommandText',
  props: {text: {type: String, default: ''}},
  setup(props) {
    const ctx = Vue.inject('console');
    const body = Vue.ref(null);
    const open = Vue.ref(false);
    const clipped = Vue.ref(false);
    const measure = () => {
      const el = body.value;
      if (el && !open.value) clipped.value = el.scrollHeight > el.clientHeight + 1;
    };
    let observer = null;
    Vue.onMounted(() => {
      measure();
      if (typeof ResizeObserver === 'function' && body.value) {
        observer = new ResizeObserver(measure);
        observer.observe(body.value);
      }
    });
    Vue.onUpdated(measure);
    Vue.onBeforeUnmount(() => observer?.disconnect());
    Vue.watch(() => props.text, () => { open.value = false; });
    const copy = async () => {
      try {
        await TarsenUtil.copyText(props.text);
        notify(ctx.t.copied);
      } catch (e) {
        notify(e.message, 'error');
      }
    };
    return {c: ctx, body, open, clipped, copy};
  },
  template: `
    <div class="command-text" :class="{'command-text--open': open}" @click.stop>
      <pre ref="body" class="command-text__body">{{ text }}</pre>
      <div class="command-text__tools">
        <el-button v-if="clipped || open" link size="small" type="primary" class="command-text__toggle"
                   :aria-expanded="open ? 'true' : 'false'" @click="open = !open">
          <lucide-icon :name="open ? 'chevrons-up' : 'chevrons-down'" :size="12"></lucide-icon>
          <span>{{ open ? c.t.showLess : c.t.showMore }}</span>
        </el-button>
        <el-button v-if="text && text !== '-'" link size="small" type="primary" class="command-text__copy" @click="copy">
          <lucide-icon name="copy" :size="12"></lucide-icon><span>{{ c.t.copy }}</span>
        </el-button>
      </div>
    </div>`,
};
