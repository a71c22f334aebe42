// A browser writes a date field's day as its own language does (01/03/2027
// here, 3/1/2027 there); the words under each field say the chosen day as the
// page does, so the clerk reads it one way whatever the browser.
import { day, when } from './i18n.js';

export function sayDates(root = document) {
  for (const input of root.querySelectorAll('input[type="date"], input[type="datetime-local"]')) {
    const said = document.getElementById(`${input.id}-said`);
    if (!said) continue;
    const update = () => {
      said.textContent = !input.value ? '' : input.type === 'date' ? day(input.value) : when(input.value, 'dated');
    };
    input.addEventListener('input', update);
    input.addEventListener('change', update);
    update();
  }
}
