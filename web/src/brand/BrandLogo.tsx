const VIEW_W = 687;
const VIEW_H = 314;
// The sound wave inside the speech mark, tallest in the middle.
const BARS = [26, 44, 70, 44, 26];
const BAR_W = 16;
const BAR_GAP = 14;
const WAVE_CX = 150;
const WAVE_CY = 134;

/** The product's logo: a red speech mark holding a sound wave, then the product name. */
export default function BrandLogo({ height = 40 }: { height?: number }) {
  const width = (height * VIEW_W) / VIEW_H;
  const waveW = BARS.length * BAR_W + (BARS.length - 1) * BAR_GAP;
  return (
    <svg
      className="brand-logo"
      viewBox={`0 0 ${VIEW_W} ${VIEW_H}`}
      width={width}
      height={height}
      role="img"
      aria-label="VoxKite"
      xmlns="http://www.w3.org/2000/svg"
    >
      <path
        fill="#FF3B30"
        d="M56 24h188a44 44 0 0 1 44 44v132a44 44 0 0 1-44 44H128l-58 50v-50H56a44 44 0 0 1-44-44V68a44 44 0 0 1 44-44z"
      />
      <g fill="#fff">
        {BARS.map((h, i) => (
          <rect
            key={i}
            x={WAVE_CX - waveW / 2 + i * (BAR_W + BAR_GAP)}
            y={WAVE_CY - h / 2}
            width={BAR_W}
            height={h}
            rx={BAR_W / 2}
          />
        ))}
      </g>
      <text
        x={330}
        y={196}
        fill="#fff"
        fontFamily='"Poppins", -apple-system, BlinkMacSystemFont, "Segoe UI", Helvetica, Arial, sans-serif'
        fontSize={104}
        fontWeight={700}
        textLength={345}
        lengthAdjust="spacingAndGlyphs"
      >
        VoxKite
      </text>
    </svg>
  );
}
