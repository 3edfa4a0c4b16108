import sys
from pathlib import Path

STANDIN = Path(__file__).resolve().parents[2] / "host" / "standin"
if str(STANDIN) not in sys.path:
    sys.path.insert(0, str(STANDIN))
